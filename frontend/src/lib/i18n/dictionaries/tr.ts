import type { Dictionary } from '../index';

export default {
  "app": {
    "title": "Tessaline",
    "language": "Dil"
  },
  "toggle": "Aç/Kapat",
  "common": {
    "chooseAnOption": "Bir seçenek seçin",
    "clear": "Temizle",
    "close": "Kapat",
    "noResults": "Sonuç yok",
    "select": "Seç",
    "info": "Daha fazla bilgi",
    "showPassword": "Parolayı göster veya gizle"
  },
  "files": {
    "count": "{count, plural, other {# dosya}}"
  },
  "confirm": {
    "cancel": "İptal",
    "yes": "Evet",
    "no": "Hayır",
    "disconnect": "Bağlantıyı kes"
  },
  "team": {
    "perm": {
      "control": "Kontrol",
      "download": "İndirme",
      "upload": "Yükleme",
      "sound": "Ses",
      "microphone": "Mikrofon",
      "admin": "Yönetici",
      "unattended": "Gözetimsiz"
    },
    "log": {
      "sent": "gönderildi",
      "received": "alındı",
      "on": "açık",
      "off": "kapalı",
      "failed": "başarısız",
      "kind": {
        "file": "Dosya",
        "sound": "Ses",
        "microphone": "Mikrofon",
        "recording": "Kayıt",
        "ai": "Yapay zekâ analizi",
        "manage": "Yönetim",
        "permissions": "İzinler"
      },
      "col": {
        "started": "Başlangıç",
        "ended": "Bitiş",
        "offset": "UTC farkı",
        "email": "E-posta",
        "device": "Cihaz",
        "peerId": "Uzak kimlik",
        "peerName": "Uzak ad",
        "endReason": "Bitiş nedeni",
        "time": "Olay zamanı",
        "event": "Olay",
        "detail": "Ayrıntı"
      }
    }
  }
} satisfies Dictionary;
