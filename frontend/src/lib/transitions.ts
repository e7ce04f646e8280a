// Fade and fly transitions that start from the element's own opacity.
import { cubicOut } from 'svelte/easing';
import type { TransitionConfig } from 'svelte/transition';

export function fade(node: Element, { delay = 0, duration = 400 } = {}): TransitionConfig {
  const o = +getComputedStyle(node).opacity;
  return { delay, duration, css: (t) => `opacity: ${t * o}` };
}

export function fly(
  node: Element,
  { delay = 0, duration = 400, easing = cubicOut, x = 0, y = 0 } = {}
): TransitionConfig {
  const style = getComputedStyle(node);
  const o = +style.opacity;
  const transform = style.transform === 'none' ? '' : style.transform;
  return {
    delay,
    duration,
    easing,
    css: (t, u) => `transform: ${transform} translate(${u * x}px, ${u * y}px); opacity: ${t * o}`
  };
}
