import type { Dictionary } from '../index';

export default {
  "app": {
    "title": "Tessaline",
    "language": "Bahasa"
  },
  "toggle": "Alihkan",
  "common": {
    "chooseAnOption": "Pilih opsi",
    "clear": "Hapus",
    "close": "Tutup",
    "noResults": "Tidak ada hasil",
    "select": "Pilih",
    "info": "Info selengkapnya",
    "showPassword": "Tampilkan atau sembunyikan kata sandi"
  },
  "files": {
    "count": "{count, plural, other {# berkas}}"
  },
  "confirm": {
    "cancel": "Batal",
    "yes": "Ya",
    "no": "Tidak",
    "disconnect": "Putuskan"
  },
  "team": {
    "perm": {
      "control": "Kontrol",
      "download": "Unduh",
      "upload": "Unggah",
      "sound": "Suara",
      "microphone": "Mikrofon",
      "admin": "Admin",
      "unattended": "Tanpa pengawasan"
    },
    "log": {
      "sent": "terkirim",
      "received": "diterima",
      "on": "aktif",
      "off": "nonaktif",
      "failed": "gagal",
      "kind": {
        "file": "Berkas",
        "sound": "Suara",
        "microphone": "Mikrofon",
        "recording": "Rekaman",
        "ai": "Analisis AI",
        "manage": "Pengelolaan",
        "permissions": "Izin"
      },
      "col": {
        "started": "Mulai",
        "ended": "Selesai",
        "offset": "Selisih UTC",
        "email": "Email",
        "device": "Perangkat",
        "peerId": "ID jarak jauh",
        "peerName": "Nama jarak jauh",
        "endReason": "Alasan selesai",
        "time": "Waktu peristiwa",
        "event": "Peristiwa",
        "detail": "Detail"
      }
    }
  }
} satisfies Dictionary;
