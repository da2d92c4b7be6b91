// Lint rules the type checker does not hold: the rules of hooks, and the shape of the source.
import reactHooks from "eslint-plugin-react-hooks";
import tseslint from "typescript-eslint";

export default [
  { ignores: ["dist/**", "node_modules/**"] },
  {
    files: ["src/**/*.{ts,tsx}"],
    languageOptions: { parser: tseslint.parser, parserOptions: { ecmaFeatures: { jsx: true } } },
    linterOptions: { reportUnusedDisableDirectives: "error" },
    plugins: { "react-hooks": reactHooks },
    rules: reactHooks.configs.recommended.rules,
  },
  {
    // A screen is a page of its own: what two screens share lives in components/, hooks/ or lib/.
    files: ["src/screens/*.tsx"],
    rules: {
      "no-restricted-imports": [
        "error",
        {
          patterns: [
            { regex: "^\\./", message: "A screen does not import another screen; move what they share to components/, hooks/ or lib/." },
            { regex: "(^|/)screens(/|$)", message: "A screen does not import another screen; move what they share to components/, hooks/ or lib/." },
          ],
        },
      ],
    },
  },
];
