// Enlarges the picture with crisp pixel edges: each picture pixel becomes a flat block, and only
// the thin band where two blocks meet is blended (about one output pixel wide), so text stays
// sharp without the stair-step jitter of nearest-neighbour scaling at fractional sizes.
import { placePicture, type Fit } from './placement';

const VERTEX = `
attribute vec2 pos;
varying vec2 uv;
void main() {
  uv = vec2(pos.x * 0.5 + 0.5, 0.5 - pos.y * 0.5);
  gl_Position = vec4(pos, 0.0, 1.0);
}`;

const FRAGMENT = `
#ifdef GL_FRAGMENT_PRECISION_HIGH
precision highp float;
#else
precision mediump float;
#endif
uniform sampler2D tex;
uniform vec2 texSize;
uniform vec2 scale;
varying vec2 uv;
void main() {
  vec2 p = uv * texSize;
  vec2 base = floor(p);
  vec2 centre = fract(p) - 0.5;
  vec2 range = 0.5 - 0.5 / scale;
  vec2 f = (centre - clamp(centre, -range, range)) * scale + 0.5;
  gl_FragColor = texture2D(tex, (base + f) / texSize);
}`;

function compileShader(gl: WebGLRenderingContext, type: number, source: string): WebGLShader | null {
  const shader = gl.createShader(type);
  if (!shader) return null;
  gl.shaderSource(shader, source);
  gl.compileShader(shader);
  if (!gl.getShaderParameter(shader, gl.COMPILE_STATUS)) {
    console.warn('sharp scaler: shader', gl.getShaderInfoLog(shader));
    gl.deleteShader(shader);
    return null;
  }
  return shader;
}

export class SharpScaler {
  lost = false;

  private constructor(
    readonly output: HTMLCanvasElement,
    private readonly gl: WebGLRenderingContext,
    private readonly texSize: WebGLUniformLocation | null,
    private readonly scale: WebGLUniformLocation | null
  ) {
    output.addEventListener('webglcontextlost', (e) => {
      e.preventDefault();
      this.lost = true;
    });
  }

  /** A scaler drawing into `output`, or null when the web view cannot run it. */
  static create(output: HTMLCanvasElement): SharpScaler | null {
    let gl: WebGLRenderingContext | null = null;
    try {
      gl = output.getContext('webgl', { alpha: true, antialias: true, depth: false, stencil: false });
    } catch {
      gl = null;
    }
    if (!gl) return null;
    const vs = compileShader(gl, gl.VERTEX_SHADER, VERTEX);
    const fs = compileShader(gl, gl.FRAGMENT_SHADER, FRAGMENT);
    const program = gl.createProgram();
    if (!vs || !fs || !program) return null;
    gl.attachShader(program, vs);
    gl.attachShader(program, fs);
    gl.linkProgram(program);
    if (!gl.getProgramParameter(program, gl.LINK_STATUS)) {
      console.warn('sharp scaler: link', gl.getProgramInfoLog(program));
      return null;
    }
    gl.useProgram(program);

    const quad = gl.createBuffer();
    gl.bindBuffer(gl.ARRAY_BUFFER, quad);
    gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1, -1, 1, -1, -1, 1, 1, 1]), gl.STATIC_DRAW);
    const pos = gl.getAttribLocation(program, 'pos');
    gl.enableVertexAttribArray(pos);
    gl.vertexAttribPointer(pos, 2, gl.FLOAT, false, 0, 0);

    const texture = gl.createTexture();
    gl.activeTexture(gl.TEXTURE0);
    gl.bindTexture(gl.TEXTURE_2D, texture);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.LINEAR);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.LINEAR);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
    gl.pixelStorei(gl.UNPACK_COLORSPACE_CONVERSION_WEBGL, gl.NONE);
    gl.uniform1i(gl.getUniformLocation(program, 'tex'), 0);
    gl.clearColor(0, 0, 0, 0);
    return new SharpScaler(output, gl, gl.getUniformLocation(program, 'texSize'), gl.getUniformLocation(program, 'scale'));
  }

  /**
   * Draws `source` placed in a box of `boxWidth` × `boxHeight` CSS pixels. Answers false, drawing
   * nothing, when the picture (of its real size `picture`, when the source holds it painted
   * smaller) would not be enlarged (the 2D canvas shows it then), when the source or the box is
   * empty, or after the context was lost.
   */
  render(
    source: HTMLCanvasElement,
    boxWidth: number,
    boxHeight: number,
    devicePixelRatio: number,
    fit: Fit,
    picture: { width: number; height: number } | null = null
  ): boolean {
    if (this.lost || this.gl.isContextLost()) return false;
    const sw = source.width;
    const sh = source.height;
    if (!(sw > 0 && sh > 0)) return false;
    const real = picture && picture.width > 0 && picture.height > 0 ? picture : { width: sw, height: sh };
    const enlarged = placePicture(boxWidth, boxHeight, real.width, real.height, devicePixelRatio, fit);
    if (!enlarged || enlarged.scale < 1) return false;
    const place = placePicture(boxWidth, boxHeight, sw, sh, devicePixelRatio, fit);
    if (!place) return false;
    const gl = this.gl;
    if (this.output.width !== place.boxWidth) this.output.width = place.boxWidth;
    if (this.output.height !== place.boxHeight) this.output.height = place.boxHeight;
    gl.viewport(0, 0, place.boxWidth, place.boxHeight);
    gl.clear(gl.COLOR_BUFFER_BIT);
    const r = place.device;
    gl.viewport(r.x, place.boxHeight - r.y - r.height, r.width, r.height);
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, gl.RGBA, gl.UNSIGNED_BYTE, source);
    gl.uniform2f(this.texSize, sw, sh);
    gl.uniform2f(this.scale, r.width / sw, r.height / sh);
    gl.drawArrays(gl.TRIANGLE_STRIP, 0, 4);
    return true;
  }
}
