import type { Dictionary } from '../index';

export default {
  "app": {
    "title": "Tessaline",
    "language": "Ngôn ngữ"
  },
  "toggle": "Bật/tắt",
  "common": {
    "chooseAnOption": "Chọn một tùy chọn",
    "clear": "Xóa",
    "close": "Đóng",
    "noResults": "Không có kết quả",
    "select": "Chọn",
    "info": "Thêm thông tin",
    "showPassword": "Hiện hoặc ẩn mật khẩu"
  },
  "files": {
    "count": "{count, plural, other {# tệp}}"
  },
  "confirm": {
    "cancel": "Hủy",
    "yes": "Có",
    "no": "Không",
    "disconnect": "Ngắt kết nối"
  },
  "team": {
    "perm": {
      "control": "Điều khiển",
      "download": "Tải xuống",
      "upload": "Tải lên",
      "sound": "Âm thanh",
      "microphone": "Micrô",
      "admin": "Quản trị",
      "unattended": "Không giám sát"
    },
    "log": {
      "sent": "đã gửi",
      "received": "đã nhận",
      "on": "bật",
      "off": "tắt",
      "failed": "thất bại",
      "kind": {
        "file": "Tệp",
        "sound": "Âm thanh",
        "microphone": "Micrô",
        "recording": "Ghi hình",
        "ai": "Phân tích AI",
        "manage": "Quản lý",
        "permissions": "Quyền"
      },
      "col": {
        "started": "Bắt đầu",
        "ended": "Kết thúc",
        "offset": "Chênh lệch UTC",
        "email": "Email",
        "device": "Thiết bị",
        "peerId": "ID từ xa",
        "peerName": "Tên từ xa",
        "endReason": "Lý do kết thúc",
        "time": "Thời gian sự kiện",
        "event": "Sự kiện",
        "detail": "Chi tiết"
      }
    }
  }
} satisfies Dictionary;
