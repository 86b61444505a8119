// The in-page widget's script. For now it only marks that it ran, once per page.
const w = window as unknown as { __quillbrook?: boolean };
if (!w.__quillbrook) w.__quillbrook = true;
