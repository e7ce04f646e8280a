import type { Dictionary } from '../index';

export default {
  "app": {
    "title": "Tessaline",
    "language": "Sprache"
  },
  "toggle": "Umschalten",
  "common": {
    "chooseAnOption": "Option wählen",
    "clear": "Leeren",
    "close": "Schließen",
    "noResults": "Keine Ergebnisse",
    "select": "Auswählen",
    "info": "Weitere Informationen",
    "showPassword": "Passwort zeigen oder verbergen"
  },
  "files": {
    "count": "{count, plural, one {# Datei} other {# Dateien}}"
  },
  "confirm": {
    "cancel": "Abbrechen",
    "yes": "Ja",
    "no": "Nein",
    "disconnect": "Trennen"
  },
  "team": {
    "perm": {
      "control": "Steuerung",
      "download": "Download",
      "upload": "Upload",
      "sound": "Ton",
      "microphone": "Mikrofon",
      "admin": "Admin",
      "unattended": "Unbeaufsichtigt"
    },
    "log": {
      "sent": "gesendet",
      "received": "empfangen",
      "on": "an",
      "off": "aus",
      "failed": "fehlgeschlagen",
      "kind": {
        "file": "Datei",
        "sound": "Ton",
        "microphone": "Mikrofon",
        "recording": "Aufnahme",
        "ai": "KI-Analyse",
        "manage": "Verwaltung",
        "permissions": "Berechtigungen"
      },
      "col": {
        "started": "Beginn",
        "ended": "Ende",
        "offset": "UTC-Versatz",
        "email": "E-Mail",
        "device": "Gerät",
        "peerId": "Gegenstellen-ID",
        "peerName": "Gegenstellenname",
        "endReason": "Grund des Endes",
        "time": "Zeitpunkt",
        "event": "Ereignis",
        "detail": "Detail"
      }
    }
  }
} satisfies Dictionary;
