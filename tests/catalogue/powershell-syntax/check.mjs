// Reads [{"where": ..., "script": ...}] on standard input and parses every
// script with the tree-sitter PowerShell grammar. A script whose tree has an
// error or a missing node is reported with its line, column and text, and
// the exit status is 1.
import Parser from 'tree-sitter';
import PowerShell from 'tree-sitter-powershell';

const chunks = [];
for await (const c of process.stdin) chunks.push(c);
const scripts = JSON.parse(Buffer.concat(chunks).toString('utf8'));

const parser = new Parser();
parser.setLanguage(PowerShell);

function firstProblem(node) {
  if (node.type === 'ERROR' || node.isMissing) return node;
  for (let i = 0; i < node.childCount; i++) {
    const c = node.child(i);
    if (c.hasError || c.isMissing || c.type === 'ERROR') {
      const p = firstProblem(c);
      if (p) return p;
    }
  }
  return node.hasError ? node : null;
}

let bad = 0;
for (const { where, script } of scripts) {
  // The parser takes strings in pieces; long scripts go through a callback.
  const tree = parser.parse((index) => script.slice(index, index + 4096));
  if (!tree.rootNode.hasError) continue;
  bad++;
  const p = firstProblem(tree.rootNode);
  const line = script.split('\n')[p.startPosition.row] ?? '';
  console.log(`${where}: line ${p.startPosition.row + 1}, column ${p.startPosition.column + 1}: ` +
              `${p.isMissing ? 'missing ' + p.type : 'cannot parse'} near: ${line.slice(Math.max(0, p.startPosition.column - 40), p.startPosition.column + 60)}`);
}
console.log(`${scripts.length - bad} passed, ${bad} failed`);
process.exit(bad ? 1 : 0);
