import type { Dictionary } from '../index';

export default {
  "app": {
    "title": "Tessaline",
    "language": "Langue"
  },
  "toggle": "Basculer",
  "common": {
    "chooseAnOption": "Choisissez une option",
    "clear": "Effacer",
    "close": "Fermer",
    "noResults": "Aucun résultat",
    "select": "Sélectionner",
    "info": "Plus d’informations",
    "showPassword": "Afficher ou masquer le mot de passe"
  },
  "files": {
    "count": "{count, plural, one {# fichier} other {# fichiers}}"
  },
  "confirm": {
    "cancel": "Annuler",
    "yes": "Oui",
    "no": "Non",
    "disconnect": "Déconnecter"
  },
  "team": {
    "perm": {
      "control": "Contrôle",
      "download": "Téléchargement",
      "upload": "Envoi",
      "sound": "Son",
      "microphone": "Microphone",
      "admin": "Administration",
      "unattended": "Sans surveillance"
    },
    "log": {
      "sent": "envoyé",
      "received": "reçu",
      "on": "activé",
      "off": "désactivé",
      "failed": "échec",
      "kind": {
        "file": "Fichier",
        "sound": "Son",
        "microphone": "Microphone",
        "recording": "Enregistrement",
        "ai": "Analyse IA",
        "manage": "Gestion",
        "permissions": "Autorisations"
      },
      "col": {
        "started": "Début",
        "ended": "Fin",
        "offset": "Décalage UTC",
        "email": "E-mail",
        "device": "Appareil",
        "peerId": "ID distant",
        "peerName": "Nom distant",
        "endReason": "Motif de fin",
        "time": "Heure",
        "event": "Événement",
        "detail": "Détail"
      }
    }
  }
} satisfies Dictionary;
