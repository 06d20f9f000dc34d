window.a = 1;
window.b = 2;
