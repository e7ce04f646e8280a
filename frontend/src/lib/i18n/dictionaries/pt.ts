import type { Dictionary } from '../index';

export default {
  "app": {
    "title": "Tessaline",
    "language": "Idioma"
  },
  "toggle": "Alternar",
  "common": {
    "chooseAnOption": "Escolha uma opção",
    "clear": "Limpar",
    "close": "Fechar",
    "noResults": "Nenhum resultado",
    "select": "Selecionar",
    "info": "Mais informações",
    "showPassword": "Mostrar ou ocultar a senha"
  },
  "files": {
    "count": "{count, plural, one {# arquivo} other {# arquivos}}"
  },
  "confirm": {
    "cancel": "Cancelar",
    "yes": "Sim",
    "no": "Não",
    "disconnect": "Desconectar"
  },
  "team": {
    "perm": {
      "control": "Controle",
      "download": "Download",
      "upload": "Upload",
      "sound": "Som",
      "microphone": "Microfone",
      "admin": "Administração",
      "unattended": "Sem supervisão"
    },
    "log": {
      "sent": "enviado",
      "received": "recebido",
      "on": "ligado",
      "off": "desligado",
      "failed": "falhou",
      "kind": {
        "file": "Arquivo",
        "sound": "Som",
        "microphone": "Microfone",
        "recording": "Gravação",
        "ai": "Análise de IA",
        "manage": "Gerenciamento",
        "permissions": "Permissões"
      },
      "col": {
        "started": "Início",
        "ended": "Fim",
        "offset": "Fuso UTC",
        "email": "E-mail",
        "device": "Dispositivo",
        "peerId": "ID remoto",
        "peerName": "Nome remoto",
        "endReason": "Motivo do fim",
        "time": "Hora do evento",
        "event": "Evento",
        "detail": "Detalhe"
      }
    }
  }
} satisfies Dictionary;
