import type { Dictionary } from '../index';

export default {
  "app": {
    "title": "Tessaline",
    "language": "Lingua"
  },
  "toggle": "Attiva/disattiva",
  "common": {
    "chooseAnOption": "Scegli un’opzione",
    "clear": "Cancella",
    "close": "Chiudi",
    "noResults": "Nessun risultato",
    "select": "Seleziona",
    "info": "Altre informazioni",
    "showPassword": "Mostra o nascondi la password"
  },
  "files": {
    "count": "{count, plural, one {# file} other {# file}}"
  },
  "confirm": {
    "cancel": "Annulla",
    "yes": "Sì",
    "no": "No",
    "disconnect": "Disconnetti"
  },
  "team": {
    "perm": {
      "control": "Controllo",
      "download": "Download",
      "upload": "Upload",
      "sound": "Audio",
      "microphone": "Microfono",
      "admin": "Amministrazione",
      "unattended": "Non presidiato"
    },
    "log": {
      "sent": "inviato",
      "received": "ricevuto",
      "on": "attivo",
      "off": "disattivo",
      "failed": "non riuscito",
      "kind": {
        "file": "File",
        "sound": "Audio",
        "microphone": "Microfono",
        "recording": "Registrazione",
        "ai": "Analisi IA",
        "manage": "Gestione",
        "permissions": "Permessi"
      },
      "col": {
        "started": "Inizio",
        "ended": "Fine",
        "offset": "Scarto UTC",
        "email": "Email",
        "device": "Dispositivo",
        "peerId": "ID remoto",
        "peerName": "Nome remoto",
        "endReason": "Motivo della fine",
        "time": "Ora evento",
        "event": "Evento",
        "detail": "Dettaglio"
      }
    }
  }
} satisfies Dictionary;
