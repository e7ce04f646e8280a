import type { Dictionary } from '../index';

export default {
  "app": {
    "title": "Tessaline",
    "language": "Idioma"
  },
  "toggle": "Alternar",
  "common": {
    "chooseAnOption": "Elige una opción",
    "clear": "Borrar",
    "close": "Cerrar",
    "noResults": "Sin resultados",
    "select": "Seleccionar",
    "info": "Más información",
    "showPassword": "Mostrar u ocultar la contraseña"
  },
  "files": {
    "count": "{count, plural, one {# archivo} other {# archivos}}"
  },
  "confirm": {
    "cancel": "Cancelar",
    "yes": "Sí",
    "no": "No",
    "disconnect": "Desconectar"
  },
  "team": {
    "perm": {
      "control": "Control",
      "download": "Descarga",
      "upload": "Subida",
      "sound": "Sonido",
      "microphone": "Micrófono",
      "admin": "Administración",
      "unattended": "Desatendido"
    },
    "log": {
      "sent": "enviado",
      "received": "recibido",
      "on": "activado",
      "off": "desactivado",
      "failed": "falló",
      "kind": {
        "file": "Archivo",
        "sound": "Sonido",
        "microphone": "Micrófono",
        "recording": "Grabación",
        "ai": "Análisis de IA",
        "manage": "Gestión",
        "permissions": "Permisos"
      },
      "col": {
        "started": "Inicio",
        "ended": "Fin",
        "offset": "Desfase UTC",
        "email": "Correo",
        "device": "Dispositivo",
        "peerId": "ID remoto",
        "peerName": "Nombre remoto",
        "endReason": "Motivo del fin",
        "time": "Hora del evento",
        "event": "Evento",
        "detail": "Detalle"
      }
    }
  }
} satisfies Dictionary;
