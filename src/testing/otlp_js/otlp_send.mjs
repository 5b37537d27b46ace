// A real OTLP/HTTP sender for the collector's receiver tests: the
// OpenTelemetry JS SDK (metrics, logs and traces, protobuf or JSON over
// HTTP) as a user's program runs it, test-only. Its packages are pinned in package.json and
// package-lock.json; scripts/install-deps installs them when npm can.
//
//   node otlp_send.mjs send '<json>'
//     Sends one export and prints one JSON line with the SDK's own result:
//     {"code":0} on success, else {"code":1,"error":"...","httpCode":404}
//     (httpCode only for a refusal that the SDK does not retry). The JSON
//     names: url (the receiver's base URL), signal ("metrics", "logs" or
//     "traces"), encoding ("protobuf", the default, or "json"), points
//     (extra gauge points, for a large request), compression ("gzip" or
//     "none"), timeoutMillis. The log records and spans carry the trace id
//     and span id below.
//
//   node otlp_send.mjs capture <dir>
//     Sends the exports the fixture tests replay to a server of its own and
//     writes each request as <dir>/<name>.body (the bytes as sent) and
//     <dir>/<name>.json (path and headers). See the testdata README.
import { createServer } from 'node:http';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { ROOT_CONTEXT, TraceFlags, trace } from '@opentelemetry/api';
import { SeverityNumber } from '@opentelemetry/api-logs';
import { OTLPLogExporter as JsonLogExporter } from '@opentelemetry/exporter-logs-otlp-http';
import { OTLPLogExporter } from '@opentelemetry/exporter-logs-otlp-proto';
import { OTLPMetricExporter as JsonMetricExporter } from '@opentelemetry/exporter-metrics-otlp-http';
import { OTLPMetricExporter } from '@opentelemetry/exporter-metrics-otlp-proto';
import { OTLPTraceExporter as JsonTraceExporter } from '@opentelemetry/exporter-trace-otlp-http';
import { resourceFromAttributes } from '@opentelemetry/resources';
import { InMemoryLogRecordExporter, LoggerProvider, SimpleLogRecordProcessor } from '@opentelemetry/sdk-logs';
import { MeterProvider, MetricReader } from '@opentelemetry/sdk-metrics';
import { InMemorySpanExporter, SimpleSpanProcessor, TracerProvider } from '@opentelemetry/sdk-trace';

const resource = resourceFromAttributes({
  'service.name': 'otlp-js-sender',
  'service.instance.id': 'sender-1',
});

const spanContext = {
  traceId: '5b8efff798038103d269b633813fc60c',
  spanId: 'eee19b7ec3c1b174',
  traceFlags: TraceFlags.SAMPLED,
};
const inSpan = trace.setSpanContext(ROOT_CONTEXT, spanContext);

class OnDemandReader extends MetricReader {
  constructor() {
    super({ cardinalitySelector: () => 10_000_000 });
  }
  async onForceFlush() {}
  async onShutdown() {}
}

// A counter, an up-down counter, a histogram and an observable gauge, with
// attributes, as an instrumented service records them; `points` more gauge
// points make a large request.
async function collectMetrics(points) {
  const reader = new OnDemandReader();
  const provider = new MeterProvider({ resource, readers: [reader] });
  const meter = provider.getMeter('otlp-js-test', '1.0.0');
  const requests = meter.createCounter('sdk.requests', { description: 'Requests served.', unit: '{request}' });
  requests.add(3, { route: '/a', method: 'GET' });
  requests.add(1, { route: '/b', method: 'POST' });
  meter.createUpDownCounter('sdk.inflight').add(-2, { pool: 'main' });
  const latency = meter.createHistogram('sdk.latency', { unit: 'ms' });
  for (const v of [1.5, 12, 250]) latency.record(v, { route: '/a' });
  meter.createObservableGauge('sdk.queue_depth').addCallback((r) => r.observe(7, { queue: 'q1' }));
  if (points > 0) {
    meter.createObservableGauge('sdk.series').addCallback((r) => {
      for (let i = 0; i < points; i++) r.observe(i, { i });
    });
  }
  const { resourceMetrics, errors } = await reader.collect();
  if (errors.length > 0) throw errors[0];
  return resourceMetrics;
}

async function collectLogs() {
  const memory = new InMemoryLogRecordExporter();
  const provider = new LoggerProvider({ resource, processors: [new SimpleLogRecordProcessor({ exporter: memory })] });
  const logger = provider.getLogger('otlp-js-test', '1.0.0');
  logger.emit({ severityNumber: SeverityNumber.WARN, severityText: 'WARN', body: 'disk almost full', attributes: { disk: 'sda' }, context: inSpan });
  logger.emit({ severityNumber: SeverityNumber.INFO, severityText: 'INFO', body: 'started' });
  await provider.forceFlush();
  return memory.getFinishedLogRecords();
}

// A span with a child, both ended.
async function collectSpans() {
  const memory = new InMemorySpanExporter();
  const provider = new TracerProvider({ resource, spanProcessors: [new SimpleSpanProcessor({ exporter: memory })] });
  const tracer = provider.getTracer('otlp-js-test', '1.0.0');
  const parent = tracer.startSpan('parent', { attributes: { route: '/a' } }, inSpan);
  tracer.startSpan('child', {}, trace.setSpan(ROOT_CONTEXT, parent)).end();
  parent.end();
  await provider.forceFlush();
  return memory.getFinishedSpans();
}

function exporterFor(o) {
  const config = {
    url: `${o.url}/v1/${o.signal}`,
    compression: o.compression ?? 'gzip',
    timeoutMillis: o.timeoutMillis ?? 2000,
  };
  const json = o.encoding === 'json';
  if (o.signal === 'traces') {
    if (!json) throw new Error('traces are sent as JSON only here');
    return new JsonTraceExporter(config);
  }
  if (o.signal === 'logs') return json ? new JsonLogExporter(config) : new OTLPLogExporter(config);
  return json ? new JsonMetricExporter(config) : new OTLPMetricExporter(config);
}

async function collect(o) {
  if (o.signal === 'logs') return collectLogs();
  if (o.signal === 'traces') return collectSpans();
  return collectMetrics(o.points ?? 0);
}

async function send(o) {
  const data = await collect(o);
  const exporter = exporterFor(o);
  const result = await new Promise((resolve) => exporter.export(data, resolve));
  await exporter.shutdown();
  const out = { code: result.code };
  if (result.error) {
    out.error = String(result.error.message ?? result.error);
    if (typeof result.error.code === 'number') out.httpCode = result.error.code;
  }
  return out;
}

// The requests the fixture tests replay.
const captures = [
  { name: 'metrics_gzip', signal: 'metrics', points: 0 },
  { name: 'metrics_large_gzip', signal: 'metrics', points: 5000 },
  { name: 'logs_gzip', signal: 'logs' },
];

async function capture(dir) {
  mkdirSync(dir, { recursive: true });
  let current = null;
  const server = createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      writeFileSync(join(dir, `${current}.body`), Buffer.concat(chunks));
      const head = { method: req.method, path: req.url, 'content-type': req.headers['content-type'], 'content-encoding': req.headers['content-encoding'] ?? '' };
      writeFileSync(join(dir, `${current}.json`), JSON.stringify(head, null, 2) + '\n');
      res.writeHead(200, { 'Content-Type': 'application/x-protobuf' });
      res.end();
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const url = `http://127.0.0.1:${server.address().port}`;
  for (const c of captures) {
    current = c.name;
    const r = await send({ url, signal: c.signal, points: c.points, compression: 'gzip' });
    if (r.code !== 0) throw new Error(`capture ${c.name}: ${JSON.stringify(r)}`);
  }
  server.close();
}

const [mode, arg] = process.argv.slice(2);
if (mode === 'send') {
  console.log(JSON.stringify(await send(JSON.parse(arg))));
} else if (mode === 'capture') {
  await capture(arg);
} else {
  console.error('usage: otlp_send.mjs send <json> | capture <dir>');
  process.exit(2);
}
