// What the home screen's panels share: the device shown in the device panel and the devices
// picked for a bulk job. The home screen starts it afresh each time it is built.

/** A row of the recent devices, as the panels pass it around. */
export interface HomeDevice {
  id: string | number;
  alias?: string | null;
  hostName?: string | null;
  [field: string]: unknown;
}

/** How a device is named in the home screen's overlays: alias, host name, else its ID. */
export function deviceName(device: HomeDevice): string {
  return device.alias || device.hostName || String(device.id);
}

class HomeState {
  /** The device shown in the device panel, or null while the panel is closed. */
  chosen = $state<HomeDevice | null>(null);
  #picked = $state<HomeDevice[]>([]);

  /** The devices picked for a bulk job; picking any closes the device panel. */
  get picked(): HomeDevice[] {
    return this.#picked;
  }
  set picked(list: HomeDevice[]) {
    this.#picked = list;
    if (list.length > 0) this.chosen = null;
  }

  open(device: HomeDevice): void {
    this.chosen = device;
  }

  /** Opens the panel for `device`, or closes it when it already shows that device. */
  toggle(device: HomeDevice): void {
    this.chosen = this.chosen !== null && this.chosen.id === device.id ? null : device;
  }

  close(): void {
    this.chosen = null;
  }

  reset(): void {
    this.chosen = null;
    this.#picked = [];
  }
}

export const home = new HomeState();
