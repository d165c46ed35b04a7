// Steps the data-map window tests share: reading the page's text, clicking a shown button by its label,
// choosing an option, waiting for every dialog to close.
import { kStepMs } from './harness.mjs';

export async function pageText(driver, css) {
  return driver.executeScript('return [...document.querySelectorAll(arguments[0])].map((n) => n.innerText).join("\\n")', css);
}

export async function waitForPage(driver, css, pattern, what) {
  let last = '';
  await driver.wait(async () => pattern.test((last = await pageText(driver, css))), kStepMs, what)
    .catch((error) => { throw new Error(`${error.message}; last: ${last}`); });
  return last;
}

export async function clickButton(driver, scope, label) {
  await driver.wait(async () => driver.executeScript(`
    const button = [...document.querySelectorAll(arguments[0] + ' button')]
      .find((b) => b.offsetParent !== null && !b.disabled && b.innerText.trim() === arguments[1]);
    if (!button) return false;
    button.click();
    return true;`, scope, label), kStepMs, `no button "${label}" in ${scope}`);
}

export async function selectOption(driver, css, text) {
  await driver.wait(async () => driver.executeScript(`
    const select = [...document.querySelectorAll(arguments[0])].find((n) => n.offsetParent !== null);
    const option = select && [...select.options].find((o) => o.text.trim() === arguments[1]);
    if (!option) return false;
    select.value = option.value;
    select.dispatchEvent(new Event('change', { bubbles: true }));
    return true;`, css, text), kStepMs, `no option "${text}" in ${css}`);
}

export async function noModal(driver) {
  await driver.wait(async () => (await driver.executeScript("return document.querySelectorAll('.modal-panel').length")) === 0,
                    kStepMs, 'a dialog stayed open');
}
