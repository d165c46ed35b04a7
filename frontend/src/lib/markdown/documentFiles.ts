// The files a document of the assistant saves as: its Markdown, and one HTML
// page with the diagrams drawn in (light theme) and no buttons.

import { escapeHtml, renderAnswerMarkdown } from './answerMarkdown';
import { drawDiagram, type DiagramDrawer } from './diagrams';
import { pageStart } from './htmlPage';

const kLevelOneHeading = /^#(?:[ \t]|$)/;

export function beginsWithTitle(markdown: string): boolean {
  return kLevelOneHeading.test(markdown.trimStart());
}

/** The document as a Markdown file: trimmed, one final newline, headed by its title unless it has one. */
export function documentMarkdown(title: string, markdown: string): string {
  const body = `${markdown.trim()}\n`;
  return beginsWithTitle(markdown) ? body : `# ${title}\n\n${body}`;
}

export const kDocumentPagePolicy = "default-src 'none'; style-src 'unsafe-inline'; img-src data:";

const kDocumentStyle = `
body { margin: 0; background: #fff; color: #1f2328; font: 15px/1.6 ui-sans-serif, system-ui, -apple-system, sans-serif; }
main { max-width: 880px; margin: 0 auto; padding: 32px 24px 64px; }
h1, h2, h3 { line-height: 1.3; }
a { color: #0b61c4; }
code { font-family: ui-monospace, SFMono-Regular, Menlo, monospace; font-size: 0.92em; }
:not(pre) > code { padding: 1px 4px; border-radius: 3px; background: #eef0f3; }
pre { padding: 10px 12px; overflow: auto; border-radius: 6px; background: #f6f8fa; }
blockquote { margin: 0 0 12px; padding-left: 12px; border-left: 3px solid #d0d7de; color: #57606a; }
table { border-collapse: collapse; margin: 0 0 12px; }
th, td { padding: 4px 10px; border: 1px solid #d0d7de; }
th { background: #f6f8fa; }
.md-code-bar { display: none; }
.md-diagram svg { display: block; max-width: 100%; height: auto; margin: 12px auto; }
`;

/** The document as one HTML page: diagrams drawn in place of their code when they draw, no buttons. */
export async function documentHtml(
  title: string,
  markdown: string,
  draw: DiagramDrawer['draw'] = drawDiagram,
): Promise<string> {
  const rendered = renderAnswerMarkdown(markdown, { sqlActions: false });
  const body = document.createElement('div');
  body.innerHTML = rendered.html;
  for (const element of body.querySelectorAll<HTMLElement>('[data-diagram]')) {
    const code = rendered.codes[Number(element.getAttribute('data-diagram'))];
    if (code === undefined) continue;
    const result = await draw(code.text, false);
    if ('svg' in result) element.innerHTML = result.svg;
  }
  for (const button of body.querySelectorAll('button')) button.remove();
  const heading = beginsWithTitle(markdown) ? '' : `<h1>${escapeHtml(title)}</h1>\n`;
  return [
    ...pageStart({ escapedTitle: escapeHtml(title), policy: kDocumentPagePolicy, style: kDocumentStyle }),
    `<main>\n${heading}${body.innerHTML}\n</main>`,
    '</body>',
    '</html>',
    '',
  ].join('\n');
}
