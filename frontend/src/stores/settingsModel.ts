// The four settings groups: their defaults, their local-storage keys and the
// rules that turn whatever is stored into a valid group.

import { isKnownTheme, themeById } from '../lib/themes';

export interface RailsSettings {
  warnNoWhere: boolean;
  warnDropTruncate: boolean;
  warnProductionWrites: boolean;
  costGuard: boolean;
  costGuardRows: number;
  [field: string]: unknown;
}

export interface AppearanceSettings {
  theme: string;
  density: string;
  darkTheme: string;
  lightTheme: string;
  numberFormat: 'plain' | 'grouped';
  [field: string]: unknown;
}

export interface GeneralSettings {
  restoreSession: boolean;
  mysqlWarnings: boolean;
  [field: string]: unknown;
}

export interface AssistantSettings {
  model: string;
  effort: string;
  maxRows: number;
  allowProduction: boolean;
  cliPath: string;
  timeoutSecs: number;
  allowAnalyzeProduction: boolean;
  quick: boolean;
  [field: string]: unknown;
}

export interface SettingsGroups {
  rails: RailsSettings;
  appearance: AppearanceSettings;
  general: GeneralSettings;
  assistant: AssistantSettings;
}

export type GroupName = keyof SettingsGroups;

/** Read in this order at start. */
export const kGroupKeys: Readonly<Record<GroupName, string>> = {
  rails: 'trelvane.settings',
  appearance: 'trelvane.appearance',
  general: 'trelvane.general',
  assistant: 'trelvane.assistant',
};

export const kAssistantModels: readonly { id: string; name: string }[] = [
  { id: 'opus', name: 'Opus' },
  { id: 'sonnet', name: 'Sonnet' },
];
const kEfforts = ['low', 'medium', 'high', 'xhigh'];
export const kAssistantTimeoutRange = { min: 15, max: 600, fallback: 60 } as const;

export function defaultGroups(): SettingsGroups {
  return {
    rails: {
      warnNoWhere: true,
      warnDropTruncate: true,
      warnProductionWrites: true,
      costGuard: true,
      costGuardRows: 1_000_000,
    },
    appearance: {
      theme: 'dark',
      density: 'comfortable',
      darkTheme: 'dark',
      lightTheme: 'light',
      numberFormat: 'plain',
    },
    general: { restoreSession: true, mysqlWarnings: true },
    assistant: {
      model: 'opus',
      effort: 'medium',
      maxRows: 100,
      allowProduction: false,
      cliPath: '',
      timeoutSecs: 60,
      allowAnalyzeProduction: false,
      quick: false,
    },
  };
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function finite(value: unknown): value is number {
  return typeof value === 'number' && Number.isFinite(value);
}

function themeOfKind(value: unknown, dark: boolean, fallback: string): string {
  return isKnownTheme(value) && themeById(value).dark === dark ? value : fallback;
}

const kRules: { [G in GroupName]: (group: SettingsGroups[G]) => void } = {
  rails: () => {},
  appearance: (group) => {
    if (!isKnownTheme(group.theme)) group.theme = 'dark';
    group.darkTheme = themeOfKind(group.darkTheme, true, 'dark');
    group.lightTheme = themeOfKind(group.lightTheme, false, 'light');
    if (group.numberFormat !== 'plain' && group.numberFormat !== 'grouped') group.numberFormat = 'plain';
  },
  general: (group) => {
    group.mysqlWarnings = group.mysqlWarnings !== false;
  },
  assistant: (group) => {
    if (!kAssistantModels.some((model) => model.id === group.model)) group.model = 'opus';
    if (!kEfforts.includes(group.effort)) group.effort = 'medium';
    if (!finite(group.maxRows) || group.maxRows < 5 || group.maxRows > 500) group.maxRows = 100;
    group.allowProduction = group.allowProduction === true;
    if (typeof group.cliPath !== 'string') group.cliPath = '';
    const timeout = finite(group.timeoutSecs) ? Math.round(group.timeoutSecs) : kAssistantTimeoutRange.fallback;
    group.timeoutSecs = Math.min(kAssistantTimeoutRange.max, Math.max(kAssistantTimeoutRange.min, timeout));
    group.allowAnalyzeProduction = group.allowAnalyzeProduction === true;
    group.quick = group.quick === true;
  },
};

/**
 * One group from its stored text: the stored object laid over the defaults, then
 * the group's rules. Missing text, text that does not parse and anything but an
 * object give the defaults; fields the defaults do not name are kept.
 */
export function readGroup<G extends GroupName>(name: G, text: string | null): SettingsGroups[G] {
  const group = defaultGroups()[name];
  if (text !== null) {
    try {
      const stored: unknown = JSON.parse(text);
      if (isRecord(stored)) Object.assign(group, stored);
    } catch {
      // keeps the defaults
    }
  }
  kRules[name](group);
  return group;
}

/** The effective assistant model and effort: quick mode stands for Sonnet at low effort. */
export function effectiveAssistantModel(group: AssistantSettings): { model: string; effort: string } {
  return group.quick ? { model: 'sonnet', effort: 'low' } : { model: group.model, effort: group.effort };
}
