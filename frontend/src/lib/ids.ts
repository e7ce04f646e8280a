// Device IDs as people read them: groups of three digits joined by "-".

export function formatId(value: string | number | null | undefined): string {
  const digits = String(value ?? '').replace(/\D/g, '');
  return digits.replace(/(\d{3})(?=\d)/g, '$1-');
}

/** The first nine digits of what is being typed, formatted. */
export function typedId(text: string | null | undefined): string {
  return formatId(String(text ?? '').replace(/\D/g, '').slice(0, 9));
}
