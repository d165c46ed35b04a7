// The command bridge: every call from the page to the back end goes through the
// functions exported here. Results and errors pass through unchanged, apart from
// the one repeat after a lost connection.

import {
  apiRows,
  dataLinksRows,
  datamapRows,
  domainsRows,
  opsRows,
  roomsRows,
  standaloneRows,
  storyMapRows,
  subjectRows,
  type Api,
  type DataLinksApi,
  type DatamapApi,
  type DomainsApi,
  type OpsApi,
  type RoomsApi,
  type StandaloneCommands,
  type StoryMapApi,
  type SubjectApi,
} from './catalogue';
import { bindCommands } from './commandRows';
import { currentWindowLabel } from './events';
import { nativeBridge, PermissionDeniedError, type CurrentWindow } from './native';
import { openerAllows } from './permissions';
import type { Bounds, OpenPathOptions } from './types';
import { savedAssistantBounds } from './windowBounds';

export type * from './catalogue';
export type * from './types';
export * from './errors';
export * from './events';
export * from './production';
export { BridgeProtocolError, BridgeUnavailableError, PermissionDeniedError, type CurrentWindow } from './native';

/**
 * Hands one call to the shell; resolves with the result and rejects with the
 * error value. No time limit: long work reports by events and ends by its own cancel.
 */
export function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  return nativeBridge().invoke(command, args) as Promise<T>;
}

/**
 * This page's own window. Calls its capability does not grant reject without
 * being sent; callers ignore the failure of calls that change nothing for the user.
 */
export function currentWindow(): CurrentWindow {
  return nativeBridge().currentWindow;
}

export const api: Api = bindCommands<Api>(apiRows, invoke);
export const datamapApi: DatamapApi = bindCommands<DatamapApi>(datamapRows, invoke);
export const dataLinksApi: DataLinksApi = bindCommands<DataLinksApi>(dataLinksRows, invoke);
export const subjectApi: SubjectApi = bindCommands<SubjectApi>(subjectRows, invoke);
export const domainsApi: DomainsApi = bindCommands<DomainsApi>(domainsRows, invoke);
export const roomsApi: RoomsApi = bindCommands<RoomsApi>(roomsRows, invoke);
export const opsApi: OpsApi = bindCommands<OpsApi>(opsRows, invoke);
export const storyMapApi: StoryMapApi = bindCommands<StoryMapApi>(storyMapRows, invoke);

const standalone = bindCommands<StandaloneCommands>(standaloneRows(savedAssistantBounds), invoke);

/** The native open dialog; the chosen path (granted to one later read), or null when cancelled. */
export const pickOpenPath = standalone.pickOpenPath;
/** The native save dialog; the chosen path (granted to one later write), or null when cancelled. */
export const pickSavePath = standalone.pickSavePath;
/** Opens this window's assistant window, at its saved bounds when they are valid. */
export const openAssistantWindow = standalone.openAssistantWindow;
/** Brings the calling child window's owner main window to the front. */
export const focusOwnerWindow = standalone.focusOwnerWindow;
/** Opens a tab window; answers its label. */
export const openTabWindow = standalone.openTabWindow;

/**
 * The shell's own open dialog, one file: the chosen path, or null when cancelled.
 * Unlike `pickOpenPath` it grants nothing; the path only names a file for a setting.
 */
export async function openFileDialog(options: OpenPathOptions = {}): Promise<string | null> {
  const chosen = await nativeBridge().windowOp('openDialog', { ...options });
  return typeof chosen === 'string' ? chosen : null;
}

/** Opens an address with its default program; anything outside the opener's scope is refused here and by the host. */
export async function openUrl(url: string): Promise<void> {
  if (!openerAllows(url)) throw new PermissionDeniedError(currentWindowLabel(), `plugin:opener|open_url ${url}`);
  await nativeBridge().windowOp('openUrl', { url });
}

/** This window's bounds in logical pixels: outer position and inner size divided by the scale factor. */
export async function currentLogicalBounds(): Promise<Bounds> {
  const view = currentWindow();
  const [position, size, scale] = await Promise.all([view.outerPosition(), view.innerSize(), view.scaleFactor()]);
  const factor = scale > 0 ? scale : 1;
  return { x: position.x / factor, y: position.y / factor, width: size.width / factor, height: size.height / factor };
}
