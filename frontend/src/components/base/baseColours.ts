// The texts each base component draws and the surfaces under them, so that the theme check holds every theme to
// them: a view built from these components reads by construction.
import type { ThemeTokens } from '../../lib/themes';

export type Token = keyof ThemeTokens;

export interface DrawnText {
  text: Token;
  on: readonly Token[];
  what: string;
}

const kPage: readonly Token[] = ['bg0', 'bg1', 'bg2'];

/** Per component (its file name without `.vue`), what it draws. */
export const kBaseTexts: Readonly<Record<string, readonly DrawnText[]>> = {
  BaseButton: [
    { what: 'plain', text: 'fg', on: ['bg2', 'bg3'] },
    { what: 'primary', text: 'accfg', on: ['acc'] },
    { what: 'danger', text: 'dangerfg', on: ['danger'] },
    { what: 'quiet', text: 'fg2', on: kPage },
    { what: 'quiet, hovered', text: 'fg', on: ['bg3'] },
  ],
  LinkButton: [{ what: 'label', text: 'acc', on: kPage }],
  CopyButton: [{ what: 'label, a plain button', text: 'fg', on: ['bg2', 'bg3'] }],
  MenuItem: [
    { what: 'label', text: 'fg', on: ['bg2', 'bg3'] },
    { what: 'disabled', text: 'fg3', on: ['bg2'] },
    { what: 'danger', text: 'danger', on: ['bg2', 'bg3'] },
  ],
  ListRow: [
    { what: 'main line', text: 'fg', on: [...kPage, 'bg3', 'acc2'] },
    { what: 'second line', text: 'fg3', on: [...kPage, 'bg3'] },
    { what: 'second line, selected', text: 'fg2', on: ['acc2'] },
  ],
  DisclosureButton: [
    { what: 'header', text: 'fg', on: [...kPage, 'bg3'] },
    { what: 'caret', text: 'fg3', on: kPage },
  ],
  LoadingSpinner: [], // a ring, no text: its label is for screen readers and the hover
  IconButton: [
    { what: 'icon', text: 'fg2', on: kPage },
    { what: 'hovered', text: 'fg', on: ['bg3'] },
  ],
  FormRow: [
    { what: 'label', text: 'fg2', on: kPage },
    { what: 'note and hint', text: 'fg3', on: kPage },
    { what: 'error', text: 'danger', on: kPage },
  ],
  TextField: [
    { what: 'text', text: 'fg', on: ['bg1'] },
    { what: 'placeholder', text: 'fg3', on: ['bg1'] },
  ],
  TextArea: [
    { what: 'text', text: 'fg', on: ['bg1'] },
    { what: 'placeholder', text: 'fg3', on: ['bg1'] },
  ],
  NumberField: [{ what: 'text', text: 'fg', on: ['bg1'] }],
  SearchField: [
    { what: 'text', text: 'fg', on: ['bg0', 'bg1'] },
    { what: 'placeholder and icon', text: 'fg3', on: ['bg0', 'bg1'] },
  ],
  SelectField: [{ what: 'choice', text: 'fg', on: ['bg1'] }],
  TablePicker: [
    { what: 'name, and the one under the keys', text: 'fg', on: ['bg1', 'bg3'] },
    { what: 'placeholder and nothing matching', text: 'fg3', on: ['bg1'] },
  ],
  RadioGroup: [
    { what: 'legend, and a disabled choice', text: 'fg2', on: kPage },
    { what: 'choice', text: 'fg', on: kPage },
  ],
  CheckBox: [
    { what: 'label', text: 'fg', on: kPage },
    { what: 'disabled label', text: 'fg2', on: kPage },
  ],
  SwitchRow: [
    { what: 'title', text: 'fg', on: kPage },
    { what: 'hint', text: 'fg3', on: kPage },
  ],
  TabStrip: [
    { what: 'tab', text: 'fg2', on: ['bg1'] },
    { what: 'chosen tab', text: 'fg', on: ['bg4'] },
    { what: 'hovered tab', text: 'fg', on: ['bg1'] },
    { what: 'disabled or overridden tab', text: 'fg3', on: ['bg1'] },
    { what: 'overridden chosen tab', text: 'fg3', on: ['bg3'] },
  ],
  ToolBar: [{ what: 'text', text: 'fg', on: kPage }],
  PanelCard: [{ what: 'text', text: 'fg', on: ['bg1'] }],
  DataTable: [
    { what: 'heading', text: 'fg3', on: ['bg0', 'bg1'] },
    { what: 'cell', text: 'fg', on: ['bg0', 'bg1'] },
    { what: 'empty state', text: 'fg3', on: kPage },
  ],
  BadgeTag: [
    { what: 'plain', text: 'fg2', on: ['bg3'] },
    { what: 'danger', text: 'danger', on: kPage },
    { what: 'warn', text: 'warn', on: kPage },
    { what: 'ok', text: 'ok', on: kPage },
    { what: 'accent', text: 'fg', on: ['acc2'] },
  ],
  InlineConfirm: [
    { what: 'question', text: 'danger', on: kPage },
    { what: 'action', text: 'dangerfg', on: ['danger'] },
  ],
  ProgressBar: [],
  PreviewButton: [], // a clear button over its holder's preview: the holder's texts are the holder's to check
  DateField: [
    { what: 'day', text: 'fg', on: ['bg1', 'bg2', 'bg3'] },
    { what: 'placeholder', text: 'fg3', on: ['bg1'] },
    { what: 'weekday and outside day', text: 'fg2', on: ['bg2'] },
    { what: 'chosen day', text: 'accfg', on: ['acc'] },
  ],
};
