import { defineConfig } from 'vite';

export default defineConfig({
  base: '/',
  build: {
    target: 'es2021',
    assetsInlineLimit: 0,
    modulePreload: false,
  },
});
