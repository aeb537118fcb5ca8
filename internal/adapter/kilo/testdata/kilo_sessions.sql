-- Two sessions as Kilo writes them: a short chat, and a coding session with reasoning, tool calls
-- in every status, step markers, a compaction, a patch and an assistant message that failed.
INSERT INTO project VALUES ('global', '/', NULL, NULL, NULL, NULL, NULL, 1766000000000, 1766000000000, NULL, '[]', NULL);

INSERT INTO session (id, project_id, workspace_id, parent_id, slug, directory, path, title, version, share_url, revert, permission, agent, model, time_created, time_updated, time_compacting, time_archived)
VALUES ('ses_4a1b2c3d4e5fChatAbCdEf01', 'global', NULL, NULL, 'quiet-river', '/nonexistent/chat', NULL, 'Explain WAL mode', '7.7.9', NULL, NULL, NULL, 'code', '{"id":"kilo-auto/free","providerID":"kilo"}', 1766000000000, 1766000005000, NULL, NULL);
INSERT INTO message VALUES ('msg_a001', 'ses_4a1b2c3d4e5fChatAbCdEf01', 1766000000100, 1766000000100,
  '{"role":"user","time":{"created":1766000000100},"summary":{"diffs":[]},"agent":"code","model":{"providerID":"kilo","modelID":"kilo-auto/free"}}');
INSERT INTO part VALUES ('prt_a001', 'msg_a001', 'ses_4a1b2c3d4e5fChatAbCdEf01', 1766000000100, 1766000000100,
  '{"type":"text","text":"What does WAL mode change?"}');
INSERT INTO message VALUES ('msg_a002', 'ses_4a1b2c3d4e5fChatAbCdEf01', 1766000000200, 1766000004000,
  '{"role":"assistant","time":{"created":1766000000200,"completed":1766000004000},"parentID":"msg_a001","modelID":"kilo-auto/free","providerID":"kilo","mode":"code","agent":"code","path":{"cwd":"/nonexistent/chat","root":"/"},"cost":0,"tokens":{"total":12,"input":5,"output":7,"reasoning":0,"cache":{"read":0,"write":0}},"finish":"stop"}');
INSERT INTO part VALUES ('prt_a002', 'msg_a002', 'ses_4a1b2c3d4e5fChatAbCdEf01', 1766000000300, 1766000004000,
  '{"type":"text","text":"Readers keep a snapshot while a writer appends.","time":{"start":1766000000300,"end":1766000004000}}');

INSERT INTO session (id, project_id, workspace_id, parent_id, slug, directory, path, title, version, share_url, revert, permission, agent, model, time_created, time_updated, time_compacting, time_archived)
VALUES ('ses_4a1b2c3d4e6fCodeAbCdEf02', 'global', NULL, NULL, 'brave-falcon', '', NULL, 'Fix the build', '7.7.9', NULL, NULL, '[]', 'code', NULL, 1766000010000, 1766000020000, 1766000019000, NULL);
INSERT INTO message VALUES ('msg_b001', 'ses_4a1b2c3d4e6fCodeAbCdEf02', 1766000010100, 1766000010100,
  '{"role":"user","time":{"created":1766000010100},"summary":{"diffs":[]},"agent":"code","model":{"providerID":"kilo","modelID":"kilo-auto/free"}}');
INSERT INTO part VALUES ('prt_b001', 'msg_b001', 'ses_4a1b2c3d4e6fCodeAbCdEf02', 1766000010100, 1766000010100,
  '{"type":"text","text":"The build fails, fix it"}');
INSERT INTO message VALUES ('msg_b002', 'ses_4a1b2c3d4e6fCodeAbCdEf02', 1766000010200, 1766000015000,
  '{"role":"assistant","time":{"created":1766000010200,"completed":1766000015000},"parentID":"msg_b001","modelID":"kilo-auto/free","providerID":"kilo","mode":"code","agent":"code","path":{"cwd":"/","root":"/"},"cost":0,"tokens":{"total":0,"input":0,"output":0,"reasoning":0,"cache":{"read":0,"write":0}},"finish":"tool-calls"}');
INSERT INTO part VALUES ('prt_b002a', 'msg_b002', 'ses_4a1b2c3d4e6fCodeAbCdEf02', 1766000010210, 1766000010210,
  '{"type":"step-start","snapshot":"4b825dc6"}');
INSERT INTO part VALUES ('prt_b002b', 'msg_b002', 'ses_4a1b2c3d4e6fCodeAbCdEf02', 1766000010220, 1766000010400,
  '{"type":"reasoning","text":"Look at the compiler output first.","time":{"start":1766000010220,"end":1766000010400}}');
INSERT INTO part VALUES ('prt_b002c', 'msg_b002', 'ses_4a1b2c3d4e6fCodeAbCdEf02', 1766000010500, 1766000011000,
  '{"type":"tool","callID":"call_make","tool":"bash","state":{"status":"completed","input":{"command":"make"},"output":"main.c:3: error: missing ;","title":"make","metadata":{"exit":2},"time":{"start":1766000010500,"end":1766000011000}}}');
INSERT INTO part VALUES ('prt_b002d', 'msg_b002', 'ses_4a1b2c3d4e6fCodeAbCdEf02', 1766000011100, 1766000011200,
  '{"type":"tool","callID":"call_read","tool":"read","state":{"status":"error","input":{"filePath":"/missing.c"},"error":"File not found","time":{"start":1766000011100,"end":1766000011200}}}');
INSERT INTO part VALUES ('prt_b002e', 'msg_b002', 'ses_4a1b2c3d4e6fCodeAbCdEf02', 1766000011300, 1766000011300,
  '{"type":"tool","callID":"call_edit","tool":"edit","state":{"status":"running","input":{"filePath":"main.c"},"time":{"start":1766000011300}}}');
INSERT INTO part VALUES ('prt_b002f', 'msg_b002', 'ses_4a1b2c3d4e6fCodeAbCdEf02', 1766000011400, 1766000011400,
  '{"type":"tool","tool":"todowrite","state":{"status":"pending"}}');
INSERT INTO part VALUES ('prt_b002g', 'msg_b002', 'ses_4a1b2c3d4e6fCodeAbCdEf02', 1766000011500, 1766000011500,
  '{"type":"patch","hash":"9c1e2f","files":["main.c"]}');
INSERT INTO part VALUES ('prt_b002h', 'msg_b002', 'ses_4a1b2c3d4e6fCodeAbCdEf02', 1766000011600, 1766000015000,
  '{"type":"step-finish","reason":"tool-calls","snapshot":"5c2a11","cost":0,"tokens":{"input":0,"output":0,"reasoning":0,"cache":{"read":0,"write":0}},"time":{"end":1766000015000}}');
INSERT INTO message VALUES ('msg_b003', 'ses_4a1b2c3d4e6fCodeAbCdEf02', 1766000016000, 1766000016000,
  '{"role":"user","time":{"created":1766000016000},"summary":{"diffs":[]},"agent":"code","model":{"providerID":"kilo","modelID":"kilo-auto/free"}}');
INSERT INTO part VALUES ('prt_b003', 'msg_b003', 'ses_4a1b2c3d4e6fCodeAbCdEf02', 1766000016000, 1766000016000,
  '{"type":"compaction","auto":true}');
INSERT INTO message VALUES ('msg_b004', 'ses_4a1b2c3d4e6fCodeAbCdEf02', 1766000017000, 1766000018000,
  '{"role":"assistant","time":{"created":1766000017000,"completed":1766000018000},"error":{"name":"ProviderAuthError","data":{"message":"no key"}},"parentID":"msg_b003","modelID":"kilo-auto/free","providerID":"kilo","mode":"code","agent":"code","path":{"cwd":"/","root":"/"},"cost":0,"tokens":{"total":0,"input":0,"output":0,"reasoning":0,"cache":{"read":0,"write":0}}}');
