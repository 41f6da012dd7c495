// The web console's copy of the wire schema, made from server/proto/ostrivo.proto
// by protobufjs: `node schema.js` writes static/console/ostrivo.schema.json,
// `node schema.js --check` fails when that file no longer matches the schema.
'use strict';
const fs = require('fs');
const path = require('path');
const protobuf = require('protobufjs');

const root = path.resolve(__dirname, '../../..');
const source = path.join(root, 'server/proto/ostrivo.proto');
const target = path.join(root, 'static/console/ostrivo.schema.json');

const schema = JSON.stringify(protobuf.loadSync(source).toJSON(), null, 1) + '\n';
if (process.argv.includes('--check')) {
  if (fs.readFileSync(target, 'utf8') !== schema) {
    console.error(`${path.relative(root, target)} is out of date: run node server/tests/browser/schema.js`);
    process.exit(1);
  }
  console.log('schema up to date');
} else {
  fs.writeFileSync(target, schema);
}
