/* pdfium_over_mupdf.c: the PDFium API subset of pdfium_subset.h, implemented with MuPDF.
 * One MuPDF context serves the process; like PDFium, nothing here is thread-safe, and the
 * caller holds one lock around every call. Errors never escape as MuPDF exceptions: each entry
 * point catches them and answers the API's failure value. */
#include "pdfium_subset.h"

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define EXPORT __attribute__((visibility("default")))

/* Owns one reference to the MuPDF document, which FPDF_CloseDocument gives back. */
struct fpdf_document_t__ {
  pdf_document* pdf;
};

struct fpdf_page_t__ {
  fz_page* page;
};

/* stride is the distance in bytes from one row to the next and may exceed width times the pixel
   size. buffer belongs to the bitmap only when owned is 1; otherwise the caller must keep it alive
   as long as the bitmap is used. */
struct fpdf_bitmap_t__ {
  int width;
  int height;
  int format;
  int stride;
  unsigned char* buffer;
  int owned;
};

struct fpdf_form_handle_t__ {
  FPDF_DOCUMENT document;
};

/* NULL until FPDF_InitLibrary has run and again after FPDF_DestroyLibrary; the functions that need
   MuPDF then answer their failure values without calling it. */
static fz_context* g_ctx = NULL;
/* Written by FPDF_LoadDocument alone, so a failure in any other call leaves the previous value
   here. */
static unsigned long g_last_error = FPDF_ERR_SUCCESS;

/* Calls are not counted: a second one does nothing, and a single FPDF_DestroyLibrary ends the
   context whatever the number of calls. */
EXPORT void FPDF_InitLibrary(void) {
  if (g_ctx) return;
  g_ctx = fz_new_context(NULL, NULL, FZ_STORE_DEFAULT);
  if (!g_ctx) return;
  /* MuPDF prints warnings for every repaired file; the caller reports failures itself. */
  fz_set_warning_callback(g_ctx, NULL, NULL);
  fz_set_error_callback(g_ctx, NULL, NULL);
}

/* Documents and pages should be closed first, since without a context their close calls can only
   free the wrappers. */
EXPORT void FPDF_DestroyLibrary(void) {
  if (!g_ctx) return;
  fz_drop_context(g_ctx);
  g_ctx = NULL;
}

EXPORT unsigned long FPDF_GetLastError(void) { return g_last_error; }

EXPORT FPDF_DOCUMENT FPDF_LoadDocument(FPDF_STRING file_path, FPDF_BYTESTRING password) {
  /* fz_try and fz_catch rest on setjmp and longjmp. A plain local changed inside the try block
     could hold an indeterminate value after an error, hence volatile. */
  pdf_document* volatile pdf = NULL;
  FILE* probe;
  if (!g_ctx || !file_path) {
    g_last_error = FPDF_ERR_UNKNOWN;
    return NULL;
  }
  /* Opening the file once beforehand separates a path that cannot be read (FPDF_ERR_FILE) from
     content that cannot be parsed (FPDF_ERR_FORMAT); the MuPDF exception is not examined for this. */
  probe = fopen(file_path, "rb");
  if (!probe) {
    g_last_error = FPDF_ERR_FILE;
    return NULL;
  }
  fclose(probe);
  fz_try(g_ctx) { pdf = pdf_open_document(g_ctx, file_path); }
  fz_catch(g_ctx) { pdf = NULL; }
  if (!pdf) {
    g_last_error = FPDF_ERR_FORMAT;
    return NULL;
  }
  if (pdf_needs_password(g_ctx, pdf)) {
    if (!password || !pdf_authenticate_password(g_ctx, pdf, password)) {
      pdf_drop_document(g_ctx, pdf);
      g_last_error = FPDF_ERR_PASSWORD;
      return NULL;
    }
  }
  /* A file so broken that not even its page tree reads is a format error, as in PDFium. */
  {
    volatile int ok = 1;
    fz_try(g_ctx) { (void)pdf_count_pages(g_ctx, pdf); }
    fz_catch(g_ctx) { ok = 0; }
    if (!ok) {
      pdf_drop_document(g_ctx, pdf);
      g_last_error = FPDF_ERR_FORMAT;
      return NULL;
    }
  }
  {
    struct fpdf_document_t__* doc = calloc(1, sizeof *doc);
    if (!doc) {
      pdf_drop_document(g_ctx, pdf);
      g_last_error = FPDF_ERR_UNKNOWN;
      return NULL;
    }
    /* From here the wrapper owns pdf; each failure path above had to drop it itself. */
    doc->pdf = pdf;
    g_last_error = FPDF_ERR_SUCCESS;
    return doc;
  }
}

EXPORT int FPDF_GetPageCount(FPDF_DOCUMENT document) {
  volatile int count = 0;
  if (!g_ctx || !document) return 0;
  fz_try(g_ctx) { count = pdf_count_pages(g_ctx, document->pdf); }
  fz_catch(g_ctx) { count = 0; }
  return count;
}

EXPORT void FPDF_CloseDocument(FPDF_DOCUMENT document) {
  if (!document) return;
  if (g_ctx) pdf_drop_document(g_ctx, document->pdf);
  free(document);
}

EXPORT FPDF_PAGE FPDF_LoadPage(FPDF_DOCUMENT document, int page_index) {
  fz_page* volatile page = NULL;
  struct fpdf_page_t__* out;
  if (!g_ctx || !document || page_index < 0) return NULL;
  /* The cast works because a pdf_document begins with its fz_document. An index past the last page
     raises an exception and ends as NULL. */
  fz_try(g_ctx) { page = fz_load_page(g_ctx, (fz_document*)document->pdf, page_index); }
  fz_catch(g_ctx) { page = NULL; }
  if (!page) return NULL;
  out = calloc(1, sizeof *out);
  if (!out) {
    fz_drop_page(g_ctx, page);
    return NULL;
  }
  out->page = page;
  return out;
}

static fz_rect page_bounds(FPDF_PAGE page) {
  fz_rect r = fz_empty_rect;
  if (!g_ctx || !page) return r;
  fz_try(g_ctx) { r = fz_bound_page(g_ctx, page->page); }
  fz_catch(g_ctx) { r = fz_empty_rect; }
  return r;
}

EXPORT double FPDF_GetPageWidth(FPDF_PAGE page) {
  fz_rect r = page_bounds(page);
  /* The box need not start at 0: from x0 = 10 to x1 = 605 the width is 595. */
  return fz_is_empty_rect(r) ? 0.0 : (double)(r.x1 - r.x0);
}
EXPORT double FPDF_GetPageHeight(FPDF_PAGE page) {
  fz_rect r = page_bounds(page);
  return fz_is_empty_rect(r) ? 0.0 : (double)(r.y1 - r.y0);
}
EXPORT float FPDF_GetPageWidthF(FPDF_PAGE page) { return (float)FPDF_GetPageWidth(page); }
EXPORT float FPDF_GetPageHeightF(FPDF_PAGE page) { return (float)FPDF_GetPageHeight(page); }

EXPORT void FPDF_ClosePage(FPDF_PAGE page) {
  if (!page) return;
  if (g_ctx) fz_drop_page(g_ctx, page->page);
  free(page);
}

/* 0 marks a format that FPDFBitmap_CreateEx refuses, so the pixel loops below can rely on 1, 3 or
   4 bytes. */
static int bytes_per_pixel(int format) {
  switch (format) {
    case FPDFBitmap_Gray: return 1;
    case FPDFBitmap_BGR: return 3;
    case FPDFBitmap_BGRx:
    case FPDFBitmap_BGRA: return 4;
    default: return 0;
  }
}

EXPORT FPDF_BITMAP FPDFBitmap_CreateEx(int width, int height, int format, void* first_scan, int stride) {
  int bpp = bytes_per_pixel(format);
  struct fpdf_bitmap_t__* b;
  if (width <= 0 || height <= 0 || bpp == 0) return NULL;
  /* With sides of at most 65536 and 4 bytes per pixel a packed row is 262144 bytes, so computing
     the stride stays within int. */
  if (width > (1 << 16) || height > (1 << 16)) return NULL;
  b = calloc(1, sizeof *b);
  if (!b) return NULL;
  b->width = width;
  b->height = height;
  b->format = format;
  if (first_scan) {
    b->stride = stride > 0 ? stride : width * bpp;
    b->buffer = first_scan;
    b->owned = 0;
  } else {
    /* Rounds the row up to a multiple of 4 bytes: 5 BGR pixels need 15, and (15 + 3) / 4 * 4 gives
       16. */
    b->stride = (width * bpp + 3) / 4 * 4;
    b->buffer = calloc((size_t)b->stride, (size_t)height);
    b->owned = 1;
    if (!b->buffer) {
      free(b);
      return NULL;
    }
  }
  return b;
}

EXPORT FPDF_BITMAP FPDFBitmap_Create(int width, int height, int alpha) {
  return FPDFBitmap_CreateEx(width, height, alpha ? FPDFBitmap_BGRA : FPDFBitmap_BGRx, NULL, 0);
}

EXPORT void* FPDFBitmap_GetBuffer(FPDF_BITMAP bitmap) { return bitmap ? bitmap->buffer : NULL; }
EXPORT int FPDFBitmap_GetWidth(FPDF_BITMAP bitmap) { return bitmap ? bitmap->width : 0; }
EXPORT int FPDFBitmap_GetHeight(FPDF_BITMAP bitmap) { return bitmap ? bitmap->height : 0; }
EXPORT int FPDFBitmap_GetStride(FPDF_BITMAP bitmap) { return bitmap ? bitmap->stride : 0; }
EXPORT int FPDFBitmap_GetFormat(FPDF_BITMAP bitmap) { return bitmap ? bitmap->format : FPDFBitmap_Unknown; }

EXPORT void FPDFBitmap_Destroy(FPDF_BITMAP bitmap) {
  if (!bitmap) return;
  if (bitmap->owned) free(bitmap->buffer);
  free(bitmap);
}

/* Colour is 0xAARRGGBB; pixels are stored B, G, R, A as in PDFium. */
EXPORT FPDF_BOOL FPDFBitmap_FillRect(FPDF_BITMAP bitmap, int left, int top, int width, int height, FPDF_DWORD color) {
  int x0, y0, x1, y1, x, y, bpp;
  unsigned char a = (unsigned char)(color >> 24), r = (unsigned char)(color >> 16), g = (unsigned char)(color >> 8),
                bl = (unsigned char)color;
  if (!bitmap) return 0;
  bpp = bytes_per_pixel(bitmap->format);
  /* Clips the rectangle to the bitmap: left = -5 and width = 20 fill columns 0 to 14. With nothing
     left the loops do not run, and the call still answers 1. */
  x0 = left < 0 ? 0 : left;
  y0 = top < 0 ? 0 : top;
  x1 = left + width > bitmap->width ? bitmap->width : left + width;
  y1 = top + height > bitmap->height ? bitmap->height : top + height;
  for (y = y0; y < y1; ++y) {
    unsigned char* p = bitmap->buffer + (size_t)y * (size_t)bitmap->stride + (size_t)x0 * (size_t)bpp;
    for (x = x0; x < x1; ++x, p += bpp) {
      switch (bitmap->format) {
        case FPDFBitmap_Gray: p[0] = (unsigned char)((r * 299 + g * 587 + bl * 114) / 1000); break;
        case FPDFBitmap_BGR:
          p[0] = bl;
          p[1] = g;
          p[2] = r;
          break;
        case FPDFBitmap_BGRx:
          p[0] = bl;
          p[1] = g;
          p[2] = r;
          p[3] = 255;
          break;
        default:
          p[0] = bl;
          p[1] = g;
          p[2] = r;
          p[3] = a;
          break;
      }
    }
  }
  return 1;
}

/* The transform that puts the page, turned by rotate × 90° clockwise, into (start, size). */
static fz_matrix placement(fz_page* page, int start_x, int start_y, int size_x, int size_y, int rotate) {
  /* fz_bound_page can throw, so this may be called only inside an fz_try block, as draw does. */
  fz_rect bounds = fz_bound_page(g_ctx, page);
  /* The mask keeps the two low bits, so 5 turns like 1 and -1 like 3. */
  fz_matrix m = fz_rotate((float)(90 * (rotate & 3)));
  fz_rect turned = fz_transform_rect(bounds, m);
  float w = turned.x1 - turned.x0, h = turned.y1 - turned.y0;
  /* Turning around the origin can move the page to negative coordinates: a 600 by 800 page turned
     by 90° spans x from -800 to 0. This shifts its corner back to the origin before scaling, which
     would otherwise scale the offset too. */
  m = fz_concat(m, fz_translate(-turned.x0, -turned.y0));
  if (w > 0 && h > 0) m = fz_concat(m, fz_scale((float)size_x / w, (float)size_y / h));
  return fz_concat(m, fz_translate((float)start_x, (float)start_y));
}

/* Copies the bitmap into a premultiplied RGBA pixmap and back, so that drawing lands over the
 * bitmap's content the way PDFium composes onto it. */
static void bitmap_to_pixmap(FPDF_BITMAP b, fz_pixmap* pix) {
  int x, y, bpp = bytes_per_pixel(b->format);
  unsigned char* samples = fz_pixmap_samples(g_ctx, pix);
  ptrdiff_t pstride = fz_pixmap_stride(g_ctx, pix);
  for (y = 0; y < b->height; ++y) {
    const unsigned char* s = b->buffer + (size_t)y * (size_t)b->stride;
    unsigned char* d = samples + y * pstride;
    for (x = 0; x < b->width; ++x, s += bpp, d += 4) {
      if (b->format == FPDFBitmap_Gray) {
        d[0] = d[1] = d[2] = s[0];
        d[3] = 255;
      } else if (b->format == FPDFBitmap_BGRA) {
        /* MuPDF works with colour already multiplied by alpha: 200 at alpha 128 becomes 200 * 128
           / 255 = 100. */
        unsigned a = s[3];
        d[0] = (unsigned char)(s[2] * a / 255);
        d[1] = (unsigned char)(s[1] * a / 255);
        d[2] = (unsigned char)(s[0] * a / 255);
        d[3] = (unsigned char)a;
      } else {
        d[0] = s[2];
        d[1] = s[1];
        d[2] = s[0];
        d[3] = 255;
      }
    }
  }
}

static void pixmap_to_bitmap(fz_pixmap* pix, FPDF_BITMAP b, int reverse) {
  int x, y, bpp = bytes_per_pixel(b->format);
  const unsigned char* samples = fz_pixmap_samples(g_ctx, pix);
  ptrdiff_t pstride = fz_pixmap_stride(g_ctx, pix);
  for (y = 0; y < b->height; ++y) {
    const unsigned char* s = samples + y * pstride;
    unsigned char* d = b->buffer + (size_t)y * (size_t)b->stride;
    for (x = 0; x < b->width; ++x, s += 4, d += bpp) {
      unsigned a = s[3];
      unsigned r = s[0], g = s[1], bl = s[2];
      /* Undoes the multiplication: 100 at alpha 128 gives 100 * 255 / 128 = 199, so rounding can
         cost a step. Alpha 0 has no colour to recover and would divide by zero. */
      if (a != 0 && a != 255) {
        r = r * 255 / a;
        g = g * 255 / a;
        bl = bl * 255 / a;
      }
      if (b->format == FPDFBitmap_Gray) {
        d[0] = (unsigned char)((r * 299 + g * 587 + bl * 114) / 1000);
        continue;
      }
      /* FPDF_REVERSE_BYTE_ORDER stores R, G, B(, A) instead of B, G, R(, A). */
      d[0] = (unsigned char)(reverse ? r : bl);
      d[1] = (unsigned char)g;
      d[2] = (unsigned char)(reverse ? bl : r);
      if (b->format == FPDFBitmap_BGRA) d[3] = (unsigned char)a;
      else if (b->format == FPDFBitmap_BGRx) d[3] = 255;
    }
  }
}

enum draw_part { DRAW_CONTENT, DRAW_WIDGETS };

static void draw(FPDF_BITMAP bitmap, FPDF_PAGE page, int start_x, int start_y, int size_x, int size_y, int rotate,
                 int flags, enum draw_part part) {
  fz_pixmap* volatile pix = NULL;
  fz_device* volatile dev = NULL;
  if (!g_ctx || !bitmap || !page || size_x <= 0 || size_y <= 0) return;
  fz_var(pix);
  fz_var(dev);
  fz_try(g_ctx) {
    fz_matrix ctm = placement(page->page, start_x, start_y, size_x, size_y, rotate);
    /* The pixmap covers the whole bitmap, not just the target area, so whatever falls outside the
       bitmap is cut off by the device. */
    pix = fz_new_pixmap(g_ctx, fz_device_rgb(g_ctx), bitmap->width, bitmap->height, NULL, 1);
    bitmap_to_pixmap(bitmap, pix);
    dev = fz_new_draw_device(g_ctx, fz_identity, pix);
    if (part == DRAW_CONTENT) {
      fz_run_page_contents(g_ctx, page->page, dev, ctm, NULL);
      if (flags & FPDF_ANNOT) fz_run_page_annots(g_ctx, page->page, dev, ctm, NULL);
    } else {
      fz_run_page_widgets(g_ctx, page->page, dev, ctm, NULL);
    }
    /* The device may still hold unfinished drawing until it is closed, so this must precede the
       copy. An error before that skips the copy and leaves the bitmap as it was. */
    fz_close_device(g_ctx, dev);
    pixmap_to_bitmap(pix, bitmap, (flags & FPDF_REVERSE_BYTE_ORDER) != 0);
  }
  fz_always(g_ctx) {
    /* Runs after success and after an error; both drops accept NULL, which covers a failure before
       the objects existed. */
    fz_drop_device(g_ctx, dev);
    fz_drop_pixmap(g_ctx, pix);
  }
  fz_catch(g_ctx) { /* PDFium's render call has no failure value; the bitmap keeps what was drawn before. */
  }
}

EXPORT void FPDF_RenderPageBitmap(FPDF_BITMAP bitmap, FPDF_PAGE page, int start_x, int start_y, int size_x, int size_y,
                                  int rotate, int flags) {
  draw(bitmap, page, start_x, start_y, size_x, size_y, rotate, flags, DRAW_CONTENT);
}

EXPORT int FPDF_GetFormType(FPDF_DOCUMENT document) {
  volatile int has_fields = 0;
  if (!g_ctx || !document) return 0;
  fz_try(g_ctx) {
    /* A missing entry along the path yields NULL, whose array length is 0, so a document without a
       form answers 0. */
    pdf_obj* fields = pdf_dict_getp(g_ctx, pdf_trailer(g_ctx, document->pdf), "Root/AcroForm/Fields");
    has_fields = pdf_array_len(g_ctx, fields) > 0;
  }
  fz_catch(g_ctx) { has_fields = 0; }
  return has_fields ? 1 : 0;
}

EXPORT FPDF_FORMHANDLE FPDFDOC_InitFormFillEnvironment(FPDF_DOCUMENT document, void* form_info) {
  struct fpdf_form_handle_t__* handle;
  if (!document || !form_info) return NULL;
  handle = calloc(1, sizeof *handle);
  if (handle) handle->document = document;
  return handle;
}

EXPORT void FPDFDOC_ExitFormFillEnvironment(FPDF_FORMHANDLE handle) { free(handle); }

EXPORT void FPDF_FFLDraw(FPDF_FORMHANDLE handle, FPDF_BITMAP bitmap, FPDF_PAGE page, int start_x, int start_y,
                         int size_x, int size_y, int rotate, int flags) {
  if (!handle) return;
  /* The handle only has to exist. Of the flags, this part looks only at the byte order, not at
     FPDF_ANNOT. */
  draw(bitmap, page, start_x, start_y, size_x, size_y, rotate, flags, DRAW_WIDGETS);
}
