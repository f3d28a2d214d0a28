#!/usr/bin/env node
// A test agent on the official ACP SDK's AgentSideConnection, for the
// conformance test of our ACP connection. The SDK validates what we send
// (its zod schemas) and answers a bad request with -32602. The tool call it
// asks permission for is an edit of README.md, or the JSON object in
// ACP_TEST_TOOL_CALL. A new session offers the models in
// ACP_TEST_SESSION_MODELS (a JSON array of {modelId, name}), the first
// current, when it is set; each start is appended to ACP_TEST_STARTS_LOG.
import * as acp from "@agentclientprotocol/sdk";
import * as fs from "node:fs";
import { Readable, Writable } from "node:stream";

class TestAgent {
  constructor(connection) {
    this.connection = connection;
    this.mcpServers = [];
  }
  async initialize(params) {
    this.clientCapabilities = params.clientCapabilities;
    return { protocolVersion: acp.PROTOCOL_VERSION, agentCapabilities: { loadSession: true } };
  }
  async newSession(params) {
    this.mcpServers = params.mcpServers;
    if (!process.env.ACP_TEST_SESSION_MODELS) return { sessionId: "session-1" };
    const availableModels = JSON.parse(process.env.ACP_TEST_SESSION_MODELS);
    return { sessionId: "session-1", models: { currentModelId: availableModels[0].modelId, availableModels } };
  }
  async authenticate() {
    return {};
  }
  async prompt(params) {
    const text = params.prompt.map((block) => block.text).join("");
    await this.connection.sessionUpdate({
      sessionId: params.sessionId,
      update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text: "echo: " + text } },
    });
    const permission = await this.connection.requestPermission({
      sessionId: params.sessionId,
      toolCall: process.env.ACP_TEST_TOOL_CALL
        ? JSON.parse(process.env.ACP_TEST_TOOL_CALL)
        : { toolCallId: "call_1", title: "Edit README.md", kind: "edit", status: "pending" },
      options: [
        { optionId: "allow", name: "Allow", kind: "allow_once" },
        { optionId: "reject", name: "Reject", kind: "reject_once" },
      ],
    });
    const form = await this.connection.extMethod("elicitation/create", {
      sessionId: params.sessionId,
      mode: "form",
      message: "Pick a number",
      requestedSchema: { type: "object", properties: { n: { type: "integer" } } },
    });
    // Report what the client answered and what it announced, as one update.
    await this.connection.sessionUpdate({
      sessionId: params.sessionId,
      update: {
        sessionUpdate: "agent_message_chunk",
        content: {
          type: "text",
          text: JSON.stringify({
            permission,
            form,
            clientCapabilities: this.clientCapabilities,
            mcpServers: this.mcpServers,
          }),
        },
      },
    });
    return { stopReason: "end_turn" };
  }
  async cancel() {}
}

if (process.env.ACP_TEST_STARTS_LOG) {
  fs.appendFileSync(process.env.ACP_TEST_STARTS_LOG, JSON.stringify({ cwd: process.cwd() }) + "\n");
}
const stream = acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin));
new acp.AgentSideConnection((connection) => new TestAgent(connection), stream);
