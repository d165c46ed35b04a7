import vue from '@vitejs/plugin-vue';
import { defineConfig } from 'vitest/config';

export default defineConfig({
  // Relative asset paths: the host serves the build from its own scheme.
  base: './',
  plugins: [vue()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.ts'],
    // The theme check reads the theme's sheet as text; every other sheet stays out of the tests.
    css: { include: [/theme\.css\?raw$/] },
  },
});
