// The window shows the page as a fixed frame: panes scroll inside themselves, never the
// document element. Focus moving to an element outside the visible area (a hidden radio
// input, a control beyond a pane's edge) would otherwise scroll the whole page and move
// the title area out of view with no way back; any such scroll is undone at once.
export function pinDocumentScroll(): () => void {
  const pin = () => {
    const root = document.scrollingElement ?? document.documentElement;
    if (root.scrollTop !== 0 || root.scrollLeft !== 0) root.scrollTo(0, 0);
  };
  window.addEventListener("scroll", pin);
  return () => window.removeEventListener("scroll", pin);
}
