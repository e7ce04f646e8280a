import type { Dictionary } from '../index';

export default {
  "app": {
    "title": "Tessaline",
    "language": "언어"
  },
  "toggle": "전환",
  "common": {
    "chooseAnOption": "옵션 선택",
    "clear": "지우기",
    "close": "닫기",
    "noResults": "결과 없음",
    "select": "선택",
    "info": "자세한 정보",
    "showPassword": "비밀번호 표시 또는 숨기기"
  },
  "files": {
    "count": "{count, plural, other {파일 #개}}"
  },
  "confirm": {
    "cancel": "취소",
    "yes": "예",
    "no": "아니요",
    "disconnect": "연결 끊기"
  },
  "team": {
    "perm": {
      "control": "제어",
      "download": "다운로드",
      "upload": "업로드",
      "sound": "소리",
      "microphone": "마이크",
      "admin": "관리자",
      "unattended": "무인"
    },
    "log": {
      "sent": "보냄",
      "received": "받음",
      "on": "켜짐",
      "off": "꺼짐",
      "failed": "실패",
      "kind": {
        "file": "파일",
        "sound": "소리",
        "microphone": "마이크",
        "recording": "녹화",
        "ai": "AI 분석",
        "manage": "관리",
        "permissions": "권한"
      },
      "col": {
        "started": "시작",
        "ended": "종료",
        "offset": "UTC 오프셋",
        "email": "이메일",
        "device": "기기",
        "peerId": "원격 ID",
        "peerName": "원격 이름",
        "endReason": "종료 사유",
        "time": "이벤트 시간",
        "event": "이벤트",
        "detail": "세부 정보"
      }
    }
  }
} satisfies Dictionary;
