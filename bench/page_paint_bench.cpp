// Ways of putting a decoded picture on screen in a real WebKitGTK window (a private Xvfb and
// session bus): WebCodecs decodes the 1080p60 bench clip as fast as it can, and on each animation
// frame the newest picture is painted by one of the ways below. Printed per way and per web view
// setting: pictures decoded and painted per second, animation frames per second, and the CPU
// the program's processes (the bench and its web processes) used per second of the run.
//
// Ways: `none` (decoded pictures closed unpainted: the decoder alone), `2d-full` (a 2D canvas at
// the picture's size, drawImage), `2d-box` (a 2D canvas at the box's device size, drawImage
// scaled), `webgl` (texImage2D of the picture into a WebGL canvas at the box's size),
// `bitmap` (createImageBitmap, then an "bitmaprenderer" canvas), `worker` (the picture moved
// to a worker that draws into an OffscreenCanvas handed over by the page).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/shell/app.hpp"
#include "app/testing/page_session_stand_in.hpp"
#include "bench/blank_page.hpp"
#include "bench/cpu.hpp"
#include "testing/desktop.hpp"
#include "testing/paths.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

const int run_ms = std::getenv("TL_PAINT_MS") ? std::atoi(std::getenv("TL_PAINT_MS")) : 5000;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "page_paint_bench: %s\n", what.c_str());
  std::exit(1);
}

// The worker of the `worker` way: paints each picture it is sent into its OffscreenCanvas.
constexpr std::string_view worker_js = R"(
let ctx = null;
onmessage = (e) => {
  if (e.data.canvas) { ctx = e.data.canvas.getContext('2d', { alpha: false }); return; }
  const f = e.data.frame;
  ctx.drawImage(f, 0, 0, ctx.canvas.width, ctx.canvas.height);
  f.close();
  postMessage(1);
};)";

// The page's side: `window.__paint(way, config, records)` decodes and paints for run_ms.
constexpr std::string_view probe_js = R"(
window.__paint = async (way, cfg, all, ms) => {
  const box = { w: 1280, h: 720 };
  document.body.innerHTML = '';
  document.body.style.margin = '0';
  const canvas = document.createElement('canvas');
  canvas.style.cssText = 'position:fixed;left:0;top:0;width:1280px;height:720px;background:#000';
  document.body.append(canvas);
  let paint = (f) => f.close();
  let worker = null, busy = false;
  if (way === '2d-full' || way === '2d-box') {
    const ctx = canvas.getContext('2d', { alpha: false });
    paint = (f) => {
      const w = way === '2d-full' ? f.displayWidth : box.w, h = way === '2d-full' ? f.displayHeight : box.h;
      if (canvas.width !== w || canvas.height !== h) { canvas.width = w; canvas.height = h; }
      ctx.drawImage(f, 0, 0, w, h); f.close();
    };
  } else if (way === 'webgl') {
    canvas.width = box.w; canvas.height = box.h;
    const gl = canvas.getContext('webgl', { alpha: false, antialias: false, depth: false });
    const vs = gl.createShader(gl.VERTEX_SHADER);
    gl.shaderSource(vs, 'attribute vec2 p; varying vec2 uv; void main(){ uv=vec2(p.x*0.5+0.5,0.5-p.y*0.5); gl_Position=vec4(p,0,1);}');
    gl.compileShader(vs);
    const fs = gl.createShader(gl.FRAGMENT_SHADER);
    gl.shaderSource(fs, 'precision mediump float; uniform sampler2D t; varying vec2 uv; void main(){ gl_FragColor=texture2D(t,uv);}');
    gl.compileShader(fs);
    const prog = gl.createProgram(); gl.attachShader(prog, vs); gl.attachShader(prog, fs); gl.linkProgram(prog); gl.useProgram(prog);
    gl.bindBuffer(gl.ARRAY_BUFFER, gl.createBuffer());
    gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1,-1,1,-1,-1,1,1,1]), gl.STATIC_DRAW);
    gl.enableVertexAttribArray(0); gl.vertexAttribPointer(0, 2, gl.FLOAT, false, 0, 0);
    gl.bindTexture(gl.TEXTURE_2D, gl.createTexture());
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.LINEAR);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
    paint = (f) => { gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, gl.RGBA, gl.UNSIGNED_BYTE, f); f.close(); gl.drawArrays(gl.TRIANGLE_STRIP, 0, 4); };
  } else if (way === 'copy') {
    let buf = null;
    paint = (f) => { if (!buf) { buf = new Uint8Array(f.allocationSize()); window.__fmt = f.format; } f.copyTo(buf).then(() => f.close()); };
  } else if (way === 'yuvgl') {
    canvas.width = box.w; canvas.height = box.h;
    const gl = canvas.getContext('webgl', { alpha: false, antialias: false, depth: false });
    const vs = gl.createShader(gl.VERTEX_SHADER);
    gl.shaderSource(vs, 'attribute vec2 p; varying vec2 uv; void main(){ uv=vec2(p.x*0.5+0.5,0.5-p.y*0.5); gl_Position=vec4(p,0,1);}');
    gl.compileShader(vs);
    const fs = gl.createShader(gl.FRAGMENT_SHADER);
    gl.shaderSource(fs, 'precision mediump float; uniform sampler2D y,u,v; varying vec2 uv; void main(){ float Y=1.1643*(texture2D(y,uv).r-0.0625); float U=texture2D(u,uv).r-0.5; float V=texture2D(v,uv).r-0.5; gl_FragColor=vec4(Y+1.5958*V, Y-0.39173*U-0.8129*V, Y+2.017*U, 1.0);}');
    gl.compileShader(fs);
    const prog = gl.createProgram(); gl.attachShader(prog, vs); gl.attachShader(prog, fs); gl.linkProgram(prog); gl.useProgram(prog);
    gl.bindBuffer(gl.ARRAY_BUFFER, gl.createBuffer());
    gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1,-1,1,-1,-1,1,1,1]), gl.STATIC_DRAW);
    gl.enableVertexAttribArray(0); gl.vertexAttribPointer(0, 2, gl.FLOAT, false, 0, 0);
    gl.pixelStorei(gl.UNPACK_ALIGNMENT, 1);
    const tex = ['y', 'u', 'v'].map((n, i) => { const t = gl.createTexture(); gl.activeTexture(gl.TEXTURE0 + i); gl.bindTexture(gl.TEXTURE_2D, t);
      gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.LINEAR); gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.LINEAR);
      gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE); gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
      gl.uniform1i(gl.getUniformLocation(prog, n), i); return t; });
    let buf = null;
    paint = (f) => {
      busy = true;
      if (!buf) buf = new Uint8Array(f.allocationSize());
      const w = f.codedWidth, h = f.codedHeight;
      f.copyTo(buf).then((layout) => {
        f.close();
        const dims = [[w, h], [w >> 1, h >> 1], [w >> 1, h >> 1]];
        for (let i = 0; i < 3; i++) {
          gl.activeTexture(gl.TEXTURE0 + i);
          gl.texImage2D(gl.TEXTURE_2D, 0, gl.LUMINANCE, dims[i][0], dims[i][1], 0, gl.LUMINANCE, gl.UNSIGNED_BYTE, buf.subarray(layout[i].offset, layout[i].offset + dims[i][0] * dims[i][1]));
        }
        gl.drawArrays(gl.TRIANGLE_STRIP, 0, 4);
        busy = false;
      });
    };
  } else if (way === 'fill') {
    canvas.width = box.w; canvas.height = box.h;
    const ctx = canvas.getContext('2d', { alpha: false });
    let k = 0;
    paint = (f) => { f.close(); ctx.fillStyle = (k++ & 1) ? '#123' : '#321'; ctx.fillRect(0, 0, box.w, box.h); };
  } else if (way === 'putimage') {
    canvas.width = box.w; canvas.height = box.h;
    const ctx = canvas.getContext('2d', { alpha: false });
    const img = ctx.createImageData(box.w, box.h);
    const out = new Uint32Array(img.data.buffer);
    let buf = null, xs = null;
    paint = (f) => {
      busy = true;
      if (!buf) buf = new Uint8Array(f.allocationSize());
      const w = f.codedWidth, h = f.codedHeight;
      f.copyTo(buf).then((layout) => {
        f.close();
        if (!xs) { xs = new Int32Array(box.w); for (let x = 0; x < box.w; x++) xs[x] = Math.floor(x * w / box.w); }
        const yo = layout[0].offset, ys = layout[0].stride, uo = layout[1].offset, us = layout[1].stride, vo = layout[2].offset;
        let o = 0;
        for (let y = 0; y < box.h; y++) {
          const sy = Math.floor(y * h / box.h), yr = yo + sy * ys, cr = (sy >> 1) * us;
          for (let x = 0; x < box.w; x++) {
            const sx = xs[x];
            const Y = (buf[yr + sx] - 16) * 298, U = buf[uo + cr + (sx >> 1)] - 128, V = buf[vo + cr + (sx >> 1)] - 128;
            let r = (Y + 409 * V + 128) >> 8, g = (Y - 100 * U - 208 * V + 128) >> 8, b = (Y + 516 * U + 128) >> 8;
            r = r < 0 ? 0 : r > 255 ? 255 : r; g = g < 0 ? 0 : g > 255 ? 255 : g; b = b < 0 ? 0 : b > 255 ? 255 : b;
            out[o++] = 0xff000000 | (b << 16) | (g << 8) | r;
          }
        }
        ctx.putImageData(img, 0, 0);
        busy = false;
      });
    };
  } else if (way === 'bitmap') {
    canvas.width = box.w; canvas.height = box.h;
    const ctx = canvas.getContext('bitmaprenderer');
    paint = (f) => { busy = true; createImageBitmap(f, { resizeWidth: box.w, resizeHeight: box.h }).then((b) => { f.close(); ctx.transferFromImageBitmap(b); busy = false; }); };
  } else if (way === 'worker') {
    canvas.width = box.w; canvas.height = box.h;
    const off = canvas.transferControlToOffscreen();
    worker = new Worker('/paint-worker.js');
    worker.postMessage({ canvas: off }, [off]);
    worker.onmessage = () => { busy = false; };
    paint = (f) => { busy = true; worker.postMessage({ frame: f }, [f]); };
  }
  let pending = null, decoded = 0, painted = 0, frames = 0, next = 0, stop = false;
  const decoder = new VideoDecoder({ output: (f) => { decoded++; if (pending) pending.close(); pending = f; }, error: (e) => console.warn(e) });
  decoder.configure({ codec: cfg.codec, description: new Uint8Array(cfg.description), codedWidth: cfg.width, codedHeight: cfg.height, optimizeForLatency: true });
  const start = performance.now();
  const feed = () => {
    // at the clip's 60 pictures a second, or as fast as the decoder goes when it is slower
    while (!stop && decoder.decodeQueueSize < 3 && next < (performance.now() - start) * 60 / 1000) {
      const r = all[next % all.length]; next++;
      decoder.decode(new EncodedVideoChunk({ type: r[0] === 1 ? 'key' : 'delta', timestamp: next * 1000, data: r.subarray(9) }));
    }
    if (!stop) setTimeout(feed, 2);
  };
  const step = () => {
    if (stop) return;
    frames++;
    if (pending && !busy) { const f = pending; pending = null; painted++; paint(f); }
    requestAnimationFrame(step);
  };
  feed(); requestAnimationFrame(step);
  const t0 = performance.now();
  await new Promise((r) => setTimeout(r, ms));
  stop = true;
  const s = (performance.now() - t0) / 1000;
  try { decoder.close(); } catch {}
  if (pending) pending.close();
  if (worker) worker.terminate();
  return { decoded: decoded / s, painted: painted / s, frames: frames / s, fmt: window.__fmt || '' };
};
true;)";

// The clip's records, as one raw answer: each a u32 LE length and the record.
std::vector<std::uint8_t> all_records;

int run_bench(const fs::path& fixture) {
  json cfg = json::parse(tl_test::read_file(fixture / "motion1080p60.json"), nullptr, false);
  if (cfg.is_discarded()) die("no clip");
  const std::string raw = tl_test::read_file(fixture / "motion1080p60.records");
  all_records.assign(raw.begin(), raw.end());

  tl_test::Desktop desktop("1920x1080x24", /*window_manager=*/false);
  gtk_init(nullptr, nullptr);
  const std::vector<std::uint8_t> page_raw(bench::blank_page.begin(), bench::blank_page.end());
  const std::vector<std::uint8_t> worker_raw(worker_js.begin(), worker_js.end());
  const auto page_packed = bench::packed_asset(page_raw);
  const auto worker_packed = bench::packed_asset(worker_raw);
  if (!page_packed || !worker_packed) die("brotli");
  const app::shell::Asset entries[] = {{"/index.html", *page_packed, page_raw.size()},
                                       {"/paint-worker.js", *worker_packed, worker_raw.size()}};
  const app::shell::AssetTable table{entries};
  app::shell::Config config;
  config.assets = &table;
  app::shell::WindowSpec spec;
  spec.label = "main";
  spec.width = 1280;
  spec.height = 720;
  config.windows.push_back(spec);
  app::shell::Application app(config, {"page_paint_bench"});
  app.invoke_handler = [&](const app::shell::Call& call) {
    if (call.command() != "clip") return false;
    call.reply_bytes(all_records);
    return true;
  };
  const char* ways_env = std::getenv("TL_PAINT_WAYS");
  const std::string ways_text = ways_env ? ways_env : "none 2d-full 2d-box webgl bitmap worker";
  app.on_run_event = [&](const app::shell::RunEvent& e) {
    if (e.kind != app::shell::RunEvent::Kind::Ready) return;
    WebKitWebView* view = app.window("main")->web_view();
    if (const char* policy = std::getenv("TL_PAINT_HWACCEL")) {
      WebKitSettings* settings = webkit_web_view_get_settings(view);
      const std::string p = policy;
      webkit_settings_set_hardware_acceleration_policy(
          settings, p == "never" ? WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER : WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
      if (const char* c = std::getenv("TL_PAINT_CANVAS_ACCEL"))
        g_object_set(settings, "enable-2d-canvas-acceleration", std::string(c) == "1", nullptr);
      webkit_web_view_reload(view);
      tl_test::pump_until([] { return false; }, std::chrono::seconds(1));
    }
    if (!tl_test::pump_until([&] { return !webkit_web_view_is_loading(view); }, std::chrono::seconds(60))) die("no page");
    (void)tl_test::run_js(view, std::string(probe_js), std::chrono::seconds(30));
    (void)tl_test::run_js(view, R"(
      const b = new Uint8Array(await window.__TESSALINE__.invoke('clip', {})); const out = [];
      for (let at = 0; at + 4 <= b.length;) { const n = b[at] | b[at+1] << 8 | b[at+2] << 16 | b[at+3] << 24; at += 4; out.push(b.subarray(at, at + n)); at += n; }
      window.__records = out; return out.length;)", std::chrono::seconds(120));
    std::printf("%-8s %10s %10s %10s %10s\n", "way", "decoded/s", "painted/s", "frames/s", "CPU");
    std::string ways = ways_text;
    for (std::size_t at = 0; at < ways.size();) {
      auto end = ways.find(' ', at);
      if (end == std::string::npos) end = ways.size();
      const std::string way = ways.substr(at, end - at);
      at = end + 1;
      if (way.empty()) continue;
      const auto cpu0 = bench::tree_cpu_seconds();
      const auto t0 = std::chrono::steady_clock::now();
      const json r = tl_test::run_js(view, "return await window.__paint(" + json(way).dump() + ", " + cfg.dump() +
                                               ", window.__records, " + std::to_string(run_ms) + ");",
                                     std::chrono::seconds(60));
      const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      const double cpu = (bench::tree_cpu_seconds() - cpu0) / wall;
      if (!r.is_object() || r.contains("error")) die(way + ": " + r.dump());
      std::printf("%-8s %10.1f %10.1f %10.1f %9.0f%% %s\n", way.c_str(), r["decoded"].get<double>(),
                  r["painted"].get<double>(), r["frames"].get<double>(), 100 * cpu,
                  r.value("fmt", std::string()).c_str());
      std::fflush(stdout);
    }
    app.exit(0);
  };
  app.run();
  return 0;
}

}  // namespace

int main() {
  const fs::path fixture = tl_test::binary_dir() / "bench-output" / "page-video";
  if (!std::getenv("TL_PAGE_PAINT_BENCH_SESSION") && !tl_test::make_clips(fixture, "motion1080p60"))
    die("the clip could not be made");
  tl_test::rerun_in_private_session({.marker = "TL_PAGE_PAINT_BENCH_SESSION", .folder_prefix = "tl-page-paint"});
  return run_bench(fixture);
}
