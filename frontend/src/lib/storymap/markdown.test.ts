import { describe, expect, it } from 'vitest';
import { mapMarkdown } from './markdown';
import { mapOf, table, twoLanes } from './fixtures';

describe('table map Markdown', () => {
  it('writes the heading, question, summary, diagram, findings and walkthrough', () => {
    const map = mapOf({
      title: 'Orders "core"',
      question: '  How do refunds work? ',
      summary: 'Refunds hang off payments.',
      lanes: twoLanes,
      tables: [
        table('o', 'a', 'in_use', { name: 'orders "core"' }),
        table('c', 'b', 'empty'),
        table('l', 'b', 'legacy'),
      ],
      links: [
        { id: '1', from: 'o', to: 'c', label: ' placed\nby ', edge: 'e', strength: 'proven', evidence: [] },
        { id: '2', from: 'c', to: 'l', label: '', edge: null, strength: null, evidence: [] },
        { id: '3', from: 'o', to: 'gone', label: 'x', edge: 'e', strength: 'proven', evidence: [] },
      ],
      findings: [
        { severity: 'warn', text: 'No index on orders.customer_id' },
        { severity: 'info', text: 'Old table kept' },
      ],
      steps: [
        { title: 'Start', text: 'An order is placed.', warn: false, tables: [], links: [], routines: [] },
        { title: 'Risk', text: 'Orphans.', warn: true, tables: [], links: [], routines: [] },
      ],
    });
    expect(mapMarkdown(map)).toBe(
      [
        '# Orders "core"',
        '',
        '> How do refunds work?',
        '',
        'Refunds hang off payments.',
        '',
        '```mermaid',
        'flowchart LR',
        '  subgraph lane0["Sales"]',
        '    n0["orders #quot;core#quot;"]',
        '  end',
        '  subgraph lane1["People"]',
        '    n1["c (empty)"]',
        '    n2["l (older)"]',
        '  end',
        '  n0 -->|"placed by"| n1',
        '  n1 -.-> n2',
        '```',
        '',
        '## Findings',
        '',
        '- ⚠ No index on orders.customer_id',
        '- Old table kept',
        '',
        '## Walkthrough',
        '',
        '1. **Start**: An order is placed.',
        '2. ⚠ **Risk**: Orphans.',
        '',
      ].join('\n'),
    );
  });

  it('leaves out what the map does not have', () => {
    expect(mapMarkdown(mapOf({ title: '', lanes: [] }))).toBe('# Table map\n\n```mermaid\nflowchart LR\n```\n');
  });
});
