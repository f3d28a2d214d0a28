// Drives the pinned Pi through its own SDK for scripts/record-pi-session: in
// the working folder, with the scratch HOME's ~/.pi/agent (its models.json
// names the stand-in provider), one session file that holds a prompt the
// model thinks about and answers with a tool call, a `!` shell command, and a
// second branch: the session goes back to before the first prompt, with a
// summary of the path it leaves, and is prompted again. Prints the session
// file's path.
//   node scripts/record-pi-branched-session.mjs <pi package folder> <provider> <model>
const [packageDir, provider, modelId] = process.argv.slice(2);
const { AuthStorage, ModelRegistry, SessionManager, createAgentSession } = await import(
  packageDir + "/dist/index.js"
);

const cwd = process.cwd();
const authStorage = AuthStorage.create();
const modelRegistry = ModelRegistry.create(authStorage);
const model = modelRegistry.find(provider, modelId);
if (!model) {
  console.error(`no model ${provider}/${modelId} in models.json`);
  process.exit(2);
}
const { session } = await createAgentSession({
  cwd,
  model,
  thinkingLevel: "low",
  authStorage,
  modelRegistry,
  sessionManager: SessionManager.create(cwd),
});
await session.prompt("What is in note.txt?");
const [first] = session.getUserMessagesForForking();
// What `!wc -c note.txt` runs in Pi's editor.
await session.executeBash("wc -c note.txt");
const moved = await session.navigateTree(first.entryId, { summarize: true });
if (moved.cancelled) {
  console.error("the move back to the first prompt was cancelled");
  process.exit(2);
}
await session.prompt("Say hello instead.");
console.log(session.sessionFile);
session.dispose();
