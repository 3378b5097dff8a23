// Writes the file FAKE_MARKER as soon as it runs, before reading anything.
import { writeFileSync } from 'node:fs';
writeFileSync(process.env.FAKE_MARKER, 'x');
