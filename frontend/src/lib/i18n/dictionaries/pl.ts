import type { Dictionary } from '../index';

export default {
  "app": {
    "title": "Tessaline",
    "language": "Język"
  },
  "toggle": "Przełącz",
  "common": {
    "chooseAnOption": "Wybierz opcję",
    "clear": "Wyczyść",
    "close": "Zamknij",
    "noResults": "Brak wyników",
    "select": "Wybierz",
    "info": "Więcej informacji",
    "showPassword": "Pokaż lub ukryj hasło"
  },
  "files": {
    "count": "{count, plural, one {# plik} few {# pliki} many {# plików} other {# pliku}}"
  },
  "confirm": {
    "cancel": "Anuluj",
    "yes": "Tak",
    "no": "Nie",
    "disconnect": "Rozłącz"
  },
  "team": {
    "perm": {
      "control": "Sterowanie",
      "download": "Pobieranie",
      "upload": "Wysyłanie",
      "sound": "Dźwięk",
      "microphone": "Mikrofon",
      "admin": "Administrator",
      "unattended": "Bez nadzoru"
    },
    "log": {
      "sent": "wysłano",
      "received": "odebrano",
      "on": "wł.",
      "off": "wył.",
      "failed": "niepowodzenie",
      "kind": {
        "file": "Plik",
        "sound": "Dźwięk",
        "microphone": "Mikrofon",
        "recording": "Nagrywanie",
        "ai": "Analiza AI",
        "manage": "Zarządzanie",
        "permissions": "Uprawnienia"
      },
      "col": {
        "started": "Początek",
        "ended": "Koniec",
        "offset": "Przesunięcie UTC",
        "email": "E-mail",
        "device": "Urządzenie",
        "peerId": "Zdalny ID",
        "peerName": "Zdalna nazwa",
        "endReason": "Powód zakończenia",
        "time": "Czas zdarzenia",
        "event": "Zdarzenie",
        "detail": "Szczegóły"
      }
    }
  }
} satisfies Dictionary;
