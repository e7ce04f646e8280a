import type { Dictionary } from '../index';

export default {
  app: {
    title: 'Tessaline',
    language: 'Language'
  },
  toggle: 'Toggle',
  common: {
    chooseAnOption: 'Choose an option',
    clear: 'Clear',
    close: 'Close',
    noResults: 'No results',
    select: 'Select',
    info: 'More information',
    showPassword: 'Show or hide the password'
  },
  files: {
    count: '{count, plural, one {# file} other {# files}}'
  },
  confirm: {
    cancel: 'Cancel',
    yes: 'Yes',
    no: 'No',
    disconnect: 'Disconnect'
  },
  team: {
    perm: {
      control: 'Control',
      download: 'Download',
      upload: 'Upload',
      sound: 'Sound',
      microphone: 'Microphone',
      admin: 'Admin',
      unattended: 'Unattended'
    },
    log: {
      sent: 'sent',
      received: 'received',
      on: 'on',
      off: 'off',
      failed: 'failed',
      kind: {
        file: 'File',
        sound: 'Sound',
        microphone: 'Microphone',
        recording: 'Recording',
        ai: 'AI analysis',
        manage: 'Management',
        permissions: 'Permissions'
      },
      col: {
        started: 'Started',
        ended: 'Ended',
        offset: 'UTC offset',
        email: 'Email',
        device: 'Device',
        peerId: 'Remote ID',
        peerName: 'Remote name',
        endReason: 'End reason',
        time: 'Event time',
        event: 'Event',
        detail: 'Detail'
      }
    }
  },
  mobile: {
    tapToType: 'Tap to type'
  }
} satisfies Dictionary;
