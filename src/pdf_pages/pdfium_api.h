// pdfium_api.h: the functions of PDFium's public C API that the program binds at run time, as
// function pointer types with the API's own names and signatures. Nothing here is linked: the
// binding (pdfium_binding.h) looks each one up in the loaded library.
#pragma once

namespace velmora::pdf_pages {

using FPDF_DOCUMENT = struct fpdf_document_t__*;
using FPDF_PAGE = struct fpdf_page_t__*;
using FPDF_BITMAP = struct fpdf_bitmap_t__*;
using FPDF_FORMHANDLE = struct fpdf_form_handle_t__*;
using FPDF_BOOL = int;
using FPDF_DWORD = unsigned long;

// FPDF_GetLastError codes.
inline constexpr unsigned long FPDF_ERR_SUCCESS = 0;
inline constexpr unsigned long FPDF_ERR_UNKNOWN = 1;
inline constexpr unsigned long FPDF_ERR_FILE = 2;
inline constexpr unsigned long FPDF_ERR_FORMAT = 3;
inline constexpr unsigned long FPDF_ERR_PASSWORD = 4;
inline constexpr unsigned long FPDF_ERR_SECURITY = 5;
inline constexpr unsigned long FPDF_ERR_PAGE = 6;

// Bitmap formats of FPDFBitmap_CreateEx.
inline constexpr int FPDFBitmap_Gray = 1;
inline constexpr int FPDFBitmap_BGR = 2;
inline constexpr int FPDFBitmap_BGRx = 3;
inline constexpr int FPDFBitmap_BGRA = 4;

// Render flags.
inline constexpr int FPDF_ANNOT = 0x01;
inline constexpr int FPDF_REVERSE_BYTE_ORDER = 0x10;

// The bound functions. The form functions may be absent (null); all others are required.
struct PdfiumApi {
  void (*FPDF_InitLibrary)() = nullptr;
  FPDF_DOCUMENT(*FPDF_LoadDocument)
  (const char* file_path, const char* password) = nullptr;
  unsigned long (*FPDF_GetLastError)() = nullptr;
  int (*FPDF_GetPageCount)(FPDF_DOCUMENT document) = nullptr;
  void (*FPDF_CloseDocument)(FPDF_DOCUMENT document) = nullptr;
  FPDF_PAGE(*FPDF_LoadPage)
  (FPDF_DOCUMENT document, int page_index) = nullptr;
  float (*FPDF_GetPageWidthF)(FPDF_PAGE page) = nullptr;
  float (*FPDF_GetPageHeightF)(FPDF_PAGE page) = nullptr;
  void (*FPDF_ClosePage)(FPDF_PAGE page) = nullptr;
  FPDF_BITMAP(*FPDFBitmap_CreateEx)
  (int width, int height, int format, void* first_scan, int stride) = nullptr;
  // Older libraries return nothing; the answer is never read.
  FPDF_BOOL(*FPDFBitmap_FillRect)
  (FPDF_BITMAP bitmap, int left, int top, int width, int height, FPDF_DWORD color) = nullptr;
  void* (*FPDFBitmap_GetBuffer)(FPDF_BITMAP bitmap) = nullptr;
  int (*FPDFBitmap_GetStride)(FPDF_BITMAP bitmap) = nullptr;
  void (*FPDFBitmap_Destroy)(FPDF_BITMAP bitmap) = nullptr;
  void (*FPDF_RenderPageBitmap)(FPDF_BITMAP bitmap, FPDF_PAGE page, int start_x, int start_y, int size_x, int size_y,
                                int rotate, int flags) = nullptr;

  int (*FPDF_GetFormType)(FPDF_DOCUMENT document) = nullptr;
  FPDF_FORMHANDLE(*FPDFDOC_InitFormFillEnvironment)
  (FPDF_DOCUMENT document, void* form_info) = nullptr;
  void (*FPDFDOC_ExitFormFillEnvironment)(FPDF_FORMHANDLE handle) = nullptr;
  void (*FPDF_FFLDraw)(FPDF_FORMHANDLE handle, FPDF_BITMAP bitmap, FPDF_PAGE page, int start_x, int start_y, int size_x,
                       int size_y, int rotate, int flags) = nullptr;
};

}  // namespace velmora::pdf_pages
