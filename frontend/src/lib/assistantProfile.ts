// The assistant profile of a connection: its defaults and the edits other views make.

import type { AssistantProfile, ConnectionConfig } from '../bridge/commands';
import type { AssistantSettings } from '../stores/settingsModel';

export const kDefaultRedact = ['*password*', '*token*', '*secret*', '*ssn*'];
export const kContextMdLimit = 16_384;

export function defaultProfile(): AssistantProfile {
  return {
    contextMd: '',
    contextFile: null,
    redact: [...kDefaultRedact],
    allow: [],
    dataMode: 'full',
    allowOnProduction: false,
    allowAnalyze: false,
    timeoutSecs: 60,
  };
}

/** The default profile overlaid with the connection's own fields. */
export function profileOf(connection: Pick<ConnectionConfig, 'assistant'>): AssistantProfile {
  return { ...defaultProfile(), ...JSON.parse(JSON.stringify(connection.assistant ?? {})) } as AssistantProfile;
}

/** A new connection's profile takes three values from the assistant settings. */
export function newProfile(
  settings: Pick<AssistantSettings, 'allowProduction' | 'allowAnalyzeProduction' | 'timeoutSecs'>,
): AssistantProfile {
  return {
    ...defaultProfile(),
    allowOnProduction: settings.allowProduction,
    allowAnalyze: settings.allowAnalyzeProduction,
    timeoutSecs: settings.timeoutSecs,
  };
}

/**
 * Adds column names to the hidden-column list, skipping empty names, names with a
 * wildcard and names already present in any letter case; answers the names added.
 */
export function addRedactNames(profile: AssistantProfile, names: readonly string[]): string[] {
  const added: string[] = [];
  for (const name of names) {
    if (name === '' || /[*?[\]]/.test(name)) continue;
    const lower = name.toLowerCase();
    if (profile.redact.some((present) => present.toLowerCase() === lower)) continue;
    profile.redact.push(name);
    added.push(name);
  }
  return added;
}

/** A committed pattern field: split at commas and line breaks, trimmed, empties and repeats dropped. */
export function splitPatterns(text: string): string[] {
  const pieces = text
    .split(/[,\n\r]/)
    .map((piece) => piece.trim())
    .filter((piece) => piece !== '');
  return [...new Set(pieces)];
}

/** UTF-8 byte length, for the definitions counter. */
export function utf8Bytes(text: string): number {
  return new TextEncoder().encode(text).length;
}
