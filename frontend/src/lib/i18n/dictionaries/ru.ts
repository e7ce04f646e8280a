import type { Dictionary } from '../index';

export default {
  "app": {
    "title": "Tessaline",
    "language": "Язык"
  },
  "toggle": "Переключить",
  "common": {
    "chooseAnOption": "Выберите вариант",
    "clear": "Очистить",
    "close": "Закрыть",
    "noResults": "Ничего не найдено",
    "select": "Выбрать",
    "info": "Подробнее",
    "showPassword": "Показать или скрыть пароль"
  },
  "files": {
    "count": "{count, plural, one {# файл} few {# файла} many {# файлов} other {# файла}}"
  },
  "confirm": {
    "cancel": "Отмена",
    "yes": "Да",
    "no": "Нет",
    "disconnect": "Отключиться"
  },
  "team": {
    "perm": {
      "control": "Управление",
      "download": "Скачивание",
      "upload": "Загрузка",
      "sound": "Звук",
      "microphone": "Микрофон",
      "admin": "Администратор",
      "unattended": "Без присмотра"
    },
    "log": {
      "sent": "отправлен",
      "received": "получен",
      "on": "вкл.",
      "off": "выкл.",
      "failed": "ошибка",
      "kind": {
        "file": "Файл",
        "sound": "Звук",
        "microphone": "Микрофон",
        "recording": "Запись",
        "ai": "ИИ-анализ",
        "manage": "Управление",
        "permissions": "Разрешения"
      },
      "col": {
        "started": "Начало",
        "ended": "Конец",
        "offset": "Смещение UTC",
        "email": "Эл. почта",
        "device": "Устройство",
        "peerId": "Удалённый ID",
        "peerName": "Удалённое имя",
        "endReason": "Причина завершения",
        "time": "Время события",
        "event": "Событие",
        "detail": "Подробности"
      }
    }
  }
} satisfies Dictionary;
