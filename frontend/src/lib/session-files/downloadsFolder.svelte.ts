// Where this computer keeps what it downloads, as the backend names it, asked once per page.
// Until it has answered (or when it cannot) the folder goes by its own name, "Tessaline",
// which is true of every place it may be.
import { downloadsFolder as askFolder } from '../ipc';

const place = $state({ path: 'Tessaline' });
let asked = false;

export function downloadsFolder(): { readonly path: string } {
  if (!asked) {
    asked = true;
    askFolder().then(
      (path) => {
        if (typeof path === 'string' && path !== '') place.path = path;
      },
      () => {}
    );
  }
  return place;
}
