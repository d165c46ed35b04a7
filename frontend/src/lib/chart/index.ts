// The chart module: result charts and the assistant's chart cards draw through it.
export { BLOCKED, drawLatest, renderChart, resizeToContainer, validateChart, type ChartHandle } from './chartRender';
export {
  autoPick,
  columnKind,
  fieldTypes,
  kAggregates,
  kMarks,
  kSorts,
  pickerToSpec,
  sizeSpec,
  specToPicker,
  themeConfig,
  toValues,
  unknownFields,
  unknownFieldsMessage,
  type PickerState,
  type Spec,
} from './chartSpec';
