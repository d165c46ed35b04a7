// The platform the page runs on, and the words that differ by platform.

export type Platform = 'mac' | 'windows' | 'linux';

export function detectPlatform(platform: string, userAgent: string): Platform {
  const text = `${platform} ${userAgent}`;
  if (/Mac|iPhone|iPad/.test(text)) return 'mac';
  if (/Win32|Win64|Windows/.test(text)) return 'windows';
  return 'linux';
}

export function pagePlatform(): Platform {
  if (typeof navigator === 'undefined') return 'linux';
  return detectPlatform(navigator.platform ?? '', navigator.userAgent ?? '');
}

export interface PlatformWords {
  credentialStore: string;
  storedIn: string;
  keyIn: string;
  fileManager: string;
  revealVerb: string;
  reveal: string;
  thisComputer: string;
  terminal: string;
  modClick: string;
}

// prettier-ignore
const kWords: Readonly<Record<Platform, PlatformWords>> = {
  windows: {
    credentialStore: 'Windows Credential Manager', storedIn: 'Stored in Windows Credential Manager',
    keyIn: 'key in Windows Credential Manager', fileManager: 'File Explorer', revealVerb: 'Show',
    reveal: 'Show in File Explorer', thisComputer: 'this computer', terminal: 'a terminal (PowerShell)',
    modClick: 'Ctrl-click',
  },
  mac: {
    credentialStore: 'the macOS Keychain', storedIn: 'Stored in Keychain', keyIn: 'key in the Keychain',
    fileManager: 'Finder', revealVerb: 'Reveal', reveal: 'Reveal in Finder', thisComputer: 'this Mac',
    terminal: 'Terminal', modClick: '⌘-click',
  },
  linux: {
    credentialStore: 'the system credential store', storedIn: 'Stored in the system credential store',
    keyIn: 'key in the system credential store', fileManager: 'the file manager', revealVerb: 'Show',
    reveal: 'Show in the file manager', thisComputer: 'this computer', terminal: 'a terminal', modClick: 'Ctrl-click',
  },
};

export function platformWords(platform: Platform = pagePlatform()): PlatformWords {
  return kWords[platform];
}

/** The credential store's short name in the connections transfer dialog. */
export function shortStoreName(platform: Platform = pagePlatform()): string {
  return { windows: 'Windows Credential Manager', mac: 'Keychain', linux: 'credential store' }[platform];
}
