// The link to the assistant's own window: what it is told of this window (the active connection, the open ones, the
// editors), and what it may ask back (open SQL in a tab, settings, a copy to a connection).
import { computed } from 'vue';
import {
  assistantTargetOf,
  useAssistantWindowLink,
  type AssistantContext,
} from '../../components/assistant/assistantWindowLink';
import { useAssistantBridgeStore } from '../../stores/assistantBridge';
import { useConnectionsStore } from '../../stores/connections';
import { useDataToolsStore } from '../../stores/dataTools';
import { useWorkspaceStore } from '../../stores/workspace';
import type { AppFrame } from './appFrame';

export function useMainAssistantLink(label: string, frame: AppFrame) {
  const connections = useConnectionsStore();
  const workspace = useWorkspaceStore();
  const assistantBridge = useAssistantBridgeStore();
  const dataTools = useDataToolsStore();

  const assistantContext = computed<AssistantContext>(() => {
    const config = workspace.activeId ? connections.byId(workspace.activeId) : null;
    const openIds = workspace.conns.map((entry) => entry.id);
    return {
      target: config ? assistantTargetOf(config, frame.databases[config.id]) : null,
      openConnections: openIds,
      editors: assistantBridge.snapshot(),
      canOpenSql: config !== null && config.engine !== 'redis',
    };
  });
  return useAssistantWindowLink(label, assistantContext, {
    openSql: (sql, title, spec) => frame.openSqlTab(sql, title, spec),
    settings: (section) => frame.openSettingsAt(section),
    copyTo: (connectionId, sql) => dataTools.openCopy(connectionId, { kind: 'sql', sql, params: [] }),
  });
}
