import type { HandleClientError } from '@sveltejs/kit';

export const handleError: HandleClientError = ({ error, status }) => {
  console.error(`[pages] route error ${status}`, error);
  return { message: error instanceof Error ? error.message : String(error) };
};
