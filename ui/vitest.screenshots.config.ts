import { defineConfig } from 'vitest/config';

// `npm run screenshots`: renders the views in Korean and English into docs/screenshots/.
export default defineConfig({
  test: {
    include: ['tests/screenshots/**/*.shot.ts'],
    environment: 'node',
    globalSetup: ['tests/browser/global-setup.ts'],
    fileParallelism: false,
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
