import './style.css';
import { startLauncherPage } from './page';

startLauncherPage(document.getElementById('app')!);
