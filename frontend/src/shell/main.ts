import { startPage } from './startPage';

startPage('#app');
