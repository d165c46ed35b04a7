// The agent program the assistant drives: whether it is found and logged in, and the options each turn is sent with.

import { ref } from 'vue';
import { api } from '../../bridge/commands';
import type { useSettingsStore } from '../settings';
import { effectiveAssistantModel } from '../settingsModel';
import type { CliStatus, Payload } from './model';

export function useAgentProgram(settings: ReturnType<typeof useSettingsStore>) {
  const cli = ref<CliStatus | null>(null);
  const checkingCli = ref(false);
  const limits = ref<Payload | null>(null);

  const cliPath = () => {
    const path = settings.assistant.cliPath.trim();
    return path === '' ? null : path;
  };

  function turnOptions(): Payload {
    const group = settings.assistant;
    return {
      ...effectiveAssistantModel(group),
      maxRows: group.maxRows,
      allowProduction: group.allowProduction,
      timeoutSecs: group.timeoutSecs,
      allowAnalyzeProduction: group.allowAnalyzeProduction,
      quick: group.quick,
      cliPath: cliPath(),
    };
  }

  async function refreshCli(): Promise<void> {
    checkingCli.value = true;
    const path = cliPath();
    try {
      cli.value = (await api.aiCliStatus(path)) as CliStatus;
    } catch {
      cli.value = { found: false };
    } finally {
      checkingCli.value = false;
    }
  }

  const ready = () =>
    cli.value !== null && cli.value.found === true && cli.value.loggedIn !== false && !cli.value.unsupported;

  return { cli, checkingCli, limits, turnOptions, refreshCli, ready };
}
