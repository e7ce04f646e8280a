/** The record entry of the program bar's menu: what it shows, and what it runs. */
export interface RecordEntry {
  recording: boolean;
  run: () => void;
}
