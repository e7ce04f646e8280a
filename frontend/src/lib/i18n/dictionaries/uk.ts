import type { Dictionary } from '../index';

export default {
  "app": {
    "title": "Tessaline",
    "language": "Мова"
  },
  "toggle": "Перемкнути",
  "common": {
    "chooseAnOption": "Виберіть варіант",
    "clear": "Очистити",
    "close": "Закрити",
    "noResults": "Нічого не знайдено",
    "select": "Вибрати",
    "info": "Докладніше",
    "showPassword": "Показати або сховати пароль"
  },
  "files": {
    "count": "{count, plural, one {# файл} few {# файли} many {# файлів} other {# файлу}}"
  },
  "confirm": {
    "cancel": "Скасувати",
    "yes": "Так",
    "no": "Ні",
    "disconnect": "Від’єднатися"
  },
  "team": {
    "perm": {
      "control": "Керування",
      "download": "Завантаження",
      "upload": "Вивантаження",
      "sound": "Звук",
      "microphone": "Мікрофон",
      "admin": "Адміністратор",
      "unattended": "Без нагляду"
    },
    "log": {
      "sent": "надіслано",
      "received": "отримано",
      "on": "увімк.",
      "off": "вимк.",
      "failed": "помилка",
      "kind": {
        "file": "Файл",
        "sound": "Звук",
        "microphone": "Мікрофон",
        "recording": "Запис",
        "ai": "ШІ-аналіз",
        "manage": "Керування",
        "permissions": "Дозволи"
      },
      "col": {
        "started": "Початок",
        "ended": "Кінець",
        "offset": "Зсув UTC",
        "email": "Ел. пошта",
        "device": "Пристрій",
        "peerId": "Віддалений ID",
        "peerName": "Віддалена назва",
        "endReason": "Причина завершення",
        "time": "Час події",
        "event": "Подія",
        "detail": "Подробиці"
      }
    }
  }
} satisfies Dictionary;
