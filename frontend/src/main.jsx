import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import RootView from './views/RootView.jsx';
import './styles.css';

createRoot(document.getElementById('root')).render(
  <StrictMode>
    <RootView />
  </StrictMode>,
);
