import type { Dictionary } from '../index';

export default {
  "app": {
    "title": "Tessaline",
    "language": "Taal"
  },
  "toggle": "Schakelen",
  "common": {
    "chooseAnOption": "Kies een optie",
    "clear": "Wissen",
    "close": "Sluiten",
    "noResults": "Geen resultaten",
    "select": "Selecteren",
    "info": "Meer informatie",
    "showPassword": "Wachtwoord tonen of verbergen"
  },
  "files": {
    "count": "{count, plural, one {# bestand} other {# bestanden}}"
  },
  "confirm": {
    "cancel": "Annuleren",
    "yes": "Ja",
    "no": "Nee",
    "disconnect": "Verbreken"
  },
  "team": {
    "perm": {
      "control": "Besturing",
      "download": "Downloaden",
      "upload": "Uploaden",
      "sound": "Geluid",
      "microphone": "Microfoon",
      "admin": "Beheer",
      "unattended": "Onbeheerd"
    },
    "log": {
      "sent": "verzonden",
      "received": "ontvangen",
      "on": "aan",
      "off": "uit",
      "failed": "mislukt",
      "kind": {
        "file": "Bestand",
        "sound": "Geluid",
        "microphone": "Microfoon",
        "recording": "Opname",
        "ai": "AI-analyse",
        "manage": "Beheer",
        "permissions": "Rechten"
      },
      "col": {
        "started": "Begin",
        "ended": "Einde",
        "offset": "UTC-verschil",
        "email": "E-mail",
        "device": "Apparaat",
        "peerId": "Externe ID",
        "peerName": "Externe naam",
        "endReason": "Reden van einde",
        "time": "Tijdstip",
        "event": "Gebeurtenis",
        "detail": "Detail"
      }
    }
  }
} satisfies Dictionary;
