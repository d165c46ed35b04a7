// Each window keeps its own copy of the query library: its tabs bound to library files follow changes on disk, and
// their saves and "Not saved" marks read the same listing as the main window's.

import { useLibraryStore } from '../stores/library';
import { useQueriesStore } from '../stores/queries';

export interface LibraryFollow {
  /** Settles once the library is listed and its change events are heard. */
  ready: Promise<void>;
  stop: () => void;
}

/** Starts this window's query library and passes its changes to the window's query tabs. */
export function followLibrary(): LibraryFollow {
  const library = useLibraryStore();
  const queries = useQueriesStore();
  const stop = library.onChanged((paths) => void queries.onDiskChanged(paths));
  return { ready: library.init(), stop };
}
