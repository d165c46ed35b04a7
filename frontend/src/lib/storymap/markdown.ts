// The analysis of a table map as Markdown, with its diagram as a mermaid flowchart.
import { isGuess, type StoryMap } from './model';

/** A title or label made safe inside a quoted mermaid string. */
function mermaidText(text: string): string {
  return text.replace(/"/g, '#quot;').replace(/\r\n|\r|\n/g, ' ');
}

function diagramLines(map: StoryMap): string[] {
  const nodeOf = new Map(map.tables.map((table, k) => [table.node, `n${k}`]));
  const knownLanes = new Set(map.lanes.map((lane) => lane.id));
  const firstLane = map.lanes[0]?.id;
  const lines = ['```mermaid', 'flowchart LR'];
  map.lanes.forEach((lane, i) => {
    lines.push(`  subgraph lane${i}["${mermaidText(lane.label)}"]`);
    map.tables.forEach((table, k) => {
      // the layout draws a table of an unknown lane in the first one, so the diagram does too
      const laneId = knownLanes.has(table.lane) ? table.lane : firstLane;
      if (laneId !== lane.id) return;
      const tail = table.status === 'empty' ? ' (empty)' : table.status === 'legacy' ? ' (older)' : '';
      lines.push(`    n${k}["${mermaidText(table.name + tail)}"]`);
    });
    lines.push('  end');
  });
  for (const link of map.links) {
    const from = nodeOf.get(link.from);
    const to = nodeOf.get(link.to);
    if (!from || !to) continue;
    const arrow = isGuess(link) ? '-.->' : '-->';
    const label = link.label.trim();
    lines.push(label ? `  ${from} ${arrow}|"${mermaidText(label)}"| ${to}` : `  ${from} ${arrow} ${to}`);
  }
  lines.push('```', '');
  return lines;
}

export function mapMarkdown(map: StoryMap): string {
  const lines = [`# ${map.title || 'Table map'}`, ''];
  const question = map.question.trim();
  if (question) lines.push(`> ${question}`, '');
  const summary = map.summary.trim();
  if (summary) lines.push(summary, '');
  lines.push(...diagramLines(map));
  if (map.findings.length > 0) {
    lines.push('## Findings', '');
    for (const finding of map.findings) lines.push(`- ${finding.severity === 'warn' ? '⚠ ' : ''}${finding.text}`);
    lines.push('');
  }
  if (map.steps.length > 0) {
    lines.push('## Walkthrough', '');
    map.steps.forEach((step, i) => lines.push(`${i + 1}. ${step.warn ? '⚠ ' : ''}**${step.title}**: ${step.text}`));
    lines.push('');
  }
  return lines.join('\n');
}
