// Prints the dark colour scheme the player's theme constants come from.
// Run: npm install @material/material-color-utilities@0.4.0 esbuild
//      npx esbuild derive_theme.mjs --bundle --platform=node --format=esm --outfile=/tmp/t.mjs && node /tmp/t.mjs
import { Scheme, hexFromArgb } from '@material/material-color-utilities';

const scheme = Scheme.dark(0xFFF07C2E);
for (const [role, argb] of Object.entries(scheme.toJSON()))
    console.log(role.padEnd(22), hexFromArgb(argb));
