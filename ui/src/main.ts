import { invoke, listen } from './bridge';

const app = document.getElementById('app')!;
const log = (text: string) => {
  const line = document.createElement('div');
  line.textContent = text;
  app.append(line);
};
for (const name of ['engine-status', 'engine-org-select', 'engine-self-update']) {
  void listen(name, (payload) => log(`${name} ${JSON.stringify(payload)}`));
}
invoke<string>('app_version').then((v) => log(`v${v}`), () => {});
