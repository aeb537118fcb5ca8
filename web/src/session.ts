import { createContext } from 'preact';
import type { WhoAmI } from './lib/api';

// The signed-in user and the daemon's version, for every page.
export const SessionContext = createContext<WhoAmI | null>(null);
