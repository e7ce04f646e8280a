import type { Dictionary } from '../index';

export default {
  "app": {
    "title": "Tessaline",
    "language": "言語"
  },
  "toggle": "切り替え",
  "common": {
    "chooseAnOption": "オプションを選択",
    "clear": "クリア",
    "close": "閉じる",
    "noResults": "結果がありません",
    "select": "選択",
    "info": "詳細情報",
    "showPassword": "パスワードの表示／非表示"
  },
  "files": {
    "count": "{count, plural, other {# 個のファイル}}"
  },
  "confirm": {
    "cancel": "キャンセル",
    "yes": "はい",
    "no": "いいえ",
    "disconnect": "切断"
  },
  "team": {
    "perm": {
      "control": "操作",
      "download": "ダウンロード",
      "upload": "アップロード",
      "sound": "サウンド",
      "microphone": "マイク",
      "admin": "管理者",
      "unattended": "無人アクセス"
    },
    "log": {
      "sent": "送信",
      "received": "受信",
      "on": "オン",
      "off": "オフ",
      "failed": "失敗",
      "kind": {
        "file": "ファイル",
        "sound": "サウンド",
        "microphone": "マイク",
        "recording": "録画",
        "ai": "AI 分析",
        "manage": "管理",
        "permissions": "権限"
      },
      "col": {
        "started": "開始",
        "ended": "終了",
        "offset": "UTC オフセット",
        "email": "メール",
        "device": "デバイス",
        "peerId": "リモート ID",
        "peerName": "リモート名",
        "endReason": "終了理由",
        "time": "イベント時刻",
        "event": "イベント",
        "detail": "詳細"
      }
    }
  }
} satisfies Dictionary;
