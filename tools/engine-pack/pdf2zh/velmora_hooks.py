"""What a prepare tells its caller of its phases as it goes (the worker times them so).

prepareRun runs each phase inside its hooks' phase(name, ...): "fontAssets" and
"prepareDocument" once, then "layout" (with the page index and the layout's call options) and
"unitCollection" once a page read. PrepareHooks does nothing; a caller hands in an object with
the same phase() to learn more.
"""

import contextlib

_NOTHING = contextlib.nullcontext()


class PrepareHooks:
    def phase(self, name, page_index=None, call_options=None):
        """A context manager around the phase `name`; `page_index` and `call_options`: those of
        a page's layout."""
        return _NOTHING


NO_HOOKS = PrepareHooks()
